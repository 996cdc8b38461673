#!/usr/bin/env bash
# Sets up, builds the release preset and runs the property checks.
# Extra arguments go to `properties` (for example --gtest_filter='properties.offline_*').
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target properties -j "$(nproc)"
exec build/release/core/tests/properties "$@"
