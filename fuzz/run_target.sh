#!/usr/bin/env bash
# Runs one fuzz target for a bounded time.
#   run_target.sh BINARY SEEDS WORK SECONDS fresh|keep [DICT]
# SEEDS is the generated seed corpus (read only); WORK receives the inputs
# the run finds (emptied first with `fresh`, kept across runs with `keep`).
# Crash, leak and timeout reproducers go to WORK/../artifacts/. The exit
# status is the fuzzer's: nonzero on any finding.
set -euo pipefail
bin=$1 seeds=$2 work=$3 seconds=$4 mode=$5 dict=${6:-}
[ "${mode}" = fresh ] && rm -rf "${work}"
artifacts="$(dirname "${work}")/../artifacts"
mkdir -p "${work}" "${artifacts}"
args=(-max_total_time="${seconds}" -timeout=25 -rss_limit_mb=2560 -print_final_stats=1
      -artifact_prefix="${artifacts}/$(basename "${bin}")-")
[ -n "${dict}" ] && args+=(-dict="${dict}")
exec "${bin}" "${args[@]}" "${work}" "${seeds}"
