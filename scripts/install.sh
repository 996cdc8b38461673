#!/usr/bin/env bash
# Builds the libraries and installs them into a prefix:
#
#   scripts/install.sh [PREFIX]          PREFIX defaults to /usr/local
#
# Sets up (scripts/setup.sh), configures its own release tree, build/install,
# with the tests, benchmarks, examples and fuzz targets off
# (QUENZEL_BUILD_TESTS, QUENZEL_BUILD_BENCH, QUENZEL_BUILD_EXAMPLES,
# QUENZEL_BUILD_FUZZ), builds it and installs into PREFIX:
#   include/quenzel_core/*.hpp, include/quenzel.h     headers (C++23, C11)
#   lib/libquenzel_core.a, lib/libquenzel_store.a     the C++ library and its store
#   lib/libquenzel.so.0 (and .so)                     the C interface
#   lib/cmake/quenzel_core/                           CMake package (components store, capi)
#   lib/pkgconfig/quenzel_core.pc, quenzel_core_store.pc, quenzel.pc
#   share/quenzel/python/quenzel-<version>-py3-none-<platform>.whl
#                                                     the Python package with its own
#                                                     copy of libquenzel.so.0
# (lib/ is lib/<multiarch>/ for PREFIX=/usr.) Programs linked with the
# pkg-config flags find libquenzel.so.0 through their run path, whatever
# PREFIX is; the Python package is for a virtual environment to pip-install.
# When the library directory is one the system's loader is configured to
# search (/usr/local/lib), its cache is refreshed (as root).
#
# QUENZEL_BUILD_DIR=DIR uses that already configured build tree instead of
# build/install (building only what is installed): the tests install from
# the release tree this way.
set -euo pipefail
root="$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)"

prefix="${1:-/usr/local}"
case "${prefix}" in
  /*) ;;
  *) prefix="${PWD}/${prefix}" ;;
esac

"${root}/scripts/setup.sh"
jobs="$(nproc)"
if [ -n "${QUENZEL_BUILD_DIR:-}" ]; then
  build="$(cd "${QUENZEL_BUILD_DIR}" && pwd)"
  cmake --build "${build}" --target quenzel_core quenzel_store quenzel_c python_wheel -j "${jobs}"
else
  build="${root}/build/install"
  cmake -S "${root}" -B "${build}" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="${prefix}" \
    -DQUENZEL_BUILD_TESTS=OFF -DQUENZEL_BUILD_BENCH=OFF -DQUENZEL_BUILD_EXAMPLES=OFF -DQUENZEL_BUILD_FUZZ=OFF \
    >/dev/null
  cmake --build "${build}" -j "${jobs}"
fi
cmake --install "${build}" --prefix "${prefix}"

clib="$(grep '/libquenzel\.so\.0$' "${build}/install_manifest.txt")"
libdir="$(dirname "${clib}")"
if [ "$(id -u)" -eq 0 ] && ldconfig -N -v 2>/dev/null | grep -q "^${libdir}:"; then
  ldconfig
fi
wheel="$(grep '/quenzel-[^/]*\.whl$' "${build}/install_manifest.txt")"
echo "installed into ${prefix}:"
echo "  C++: pkg-config quenzel_core, quenzel_core_store; CMake find_package(quenzel_core)"
echo "  C:   ${clib} (pkg-config quenzel)"
echo "  pkg-config files: ${libdir}/pkgconfig"
echo "  Python wheel: ${wheel}"
