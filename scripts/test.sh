#!/usr/bin/env bash
# Sets up, then builds and runs the whole test suite under CTest in the
# release preset (valgrind memcheck runs included) and in the
# AddressSanitizer+UndefinedBehaviorSanitizer preset, then the fuzz smoke
# runs (scripts/fuzz.sh: every fuzz target 20 s, under CTest in build/fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs="$(nproc)"
for preset in release asan; do
  echo "=== preset ${preset}: configure and build"
  cmake --preset "${preset}" >/dev/null
  cmake --build --preset "${preset}" -j "${jobs}"
done
status=0
for preset in release asan; do
  echo "=== preset ${preset}: ctest"
  ctest --preset "${preset}" || status=$?
done
echo "=== preset fuzz: build and ctest"
scripts/fuzz.sh || status=$?
exit "${status}"
