#!/usr/bin/env bash
# Test install.script: scripts/install.sh into a fresh prefix, from the
# build tree given (through QUENZEL_BUILD_DIR, so nothing is rebuilt), in a
# fresh login's environment. Then examples/c_consumer/main.c, compiled with
# the flags of `pkg-config --cflags --libs quenzel` from that prefix, must
# run with no environment variable, print OK, and have loaded
# libquenzel.so.0 from the prefix.
#
#   install_test.sh SOURCE_DIR BUILD_DIR WORK_DIR
set -euo pipefail
source_dir=$1 build=$2 work=$3
fresh=(env -i HOME="${work}" PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8)

rm -rf "${work}"
mkdir -p "${work}"
prefix=${work}/prefix
started=${SECONDS}
"${fresh[@]}" QUENZEL_BUILD_DIR="${build}" "${source_dir}/scripts/install.sh" "${prefix}" > "${work}/install.log" 2>&1 \
  || { cat "${work}/install.log"; exit 1; }
echo "scripts/install.sh: $((SECONDS - started)) s"

status=0
for f in include/quenzel.h include/quenzel_core/outbox.hpp include/quenzel_core/store.hpp \
         lib/libquenzel.so.0 lib/libquenzel_core.a lib/libquenzel_store.a \
         lib/cmake/quenzel_core/quenzel_core-config.cmake \
         lib/pkgconfig/quenzel.pc lib/pkgconfig/quenzel_core.pc lib/pkgconfig/quenzel_core_store.pc; do
  [ -e "${prefix}/${f}" ] || { echo "not installed: ${f}"; status=1; }
done
wheels=("${prefix}"/share/quenzel/python/quenzel-*.whl)
[ -f "${wheels[0]}" ] || { echo "no wheel in share/quenzel/python"; status=1; }

cd "${work}"
"${fresh[@]}" cc -std=c11 -Wall -Wextra -Werror "${source_dir}/examples/c_consumer/main.c" \
  $("${fresh[@]}" PKG_CONFIG_PATH="${prefix}/lib/pkgconfig" pkg-config --cflags --libs quenzel) -o c_consumer
out=$("${fresh[@]}" ./c_consumer 2>&1) || { echo "the C program does not start with no variable: ${out}"; exit 1; }
[ "${out}" = OK ] || { echo "the C program printed '${out}'"; status=1; }
loaded=$("${fresh[@]}" ldd ./c_consumer | awk '$1 == "libquenzel.so.0" { print $3 }')
[ "${loaded}" -ef "${prefix}/lib/libquenzel.so.0" ] \
  || { echo "libquenzel.so.0 resolves to '${loaded}', not the prefix's"; status=1; }
[ "${status}" -eq 0 ] && echo "installed files present; C program through pkg-config runs with no variable: OK"
exit "${status}"
