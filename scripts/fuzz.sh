#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer, ASan+UBSan), generates the seed
# corpora into the build tree and runs every fuzz target.
#
#   scripts/fuzz.sh                        smoke runs under CTest: every target
#                                          20 s from its seeds (fresh each time)
#   scripts/fuzz.sh --long SECONDS [NAME]  every target (or only those named,
#                                          e.g. restore ingest_body) for SECONDS,
#                                          one after another, keeping what it
#                                          finds in build/fuzz/fuzz/long/NAME
#
# Reproducers of findings land in build/fuzz/fuzz/artifacts/; rerun one with
#   build/fuzz/fuzz/fuzz_NAME build/fuzz/fuzz/artifacts/<file>
set -euo pipefail
cd "$(dirname "$0")/.."

mode=smoke
seconds=20
if [ "${1:-}" = "--long" ]; then
  mode=long
  seconds=${2:?"usage: scripts/fuzz.sh --long SECONDS [NAME...]"}
  shift 2
fi

scripts/setup.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

if [ "${mode}" = smoke ]; then
  exec ctest --preset fuzz
fi

dir=build/fuzz/fuzz
"${dir}/make_corpus" "${dir}/corpus"
names=("$@")
if ((${#names[@]} == 0)); then
  for src in fuzz/targets/*.cpp; do names+=("$(basename "${src}" .cpp)"); done
fi
status=0
for name in "${names[@]}"; do
  dict=fuzz/dict/${name}.dict
  [ -f "${dict}" ] || dict=""
  echo "=== fuzz_${name}: ${seconds} s"
  fuzz/run_target.sh "${dir}/fuzz_${name}" "${dir}/corpus/${name}" "${dir}/long/${name}" "${seconds}" keep "${dict}" \
    || status=$?
done
exit "${status}"
