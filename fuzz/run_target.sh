#!/usr/bin/env bash
# Runs one fuzz target for ZORV_FUZZ_SECONDS (default 5) from its seed corpus. New inputs go to
# a working corpus under WORK, never into the repository; a failing input is kept there too.
#   run_target.sh TARGET SEED_CORPUS WORK
set -euo pipefail
target=$1 seeds=$2 work=$3
name=$(basename "$target")
mkdir -p "$work/$name/corpus" "$work/$name/failures"
exec "$target" -max_total_time="${ZORV_FUZZ_SECONDS:-5}" -max_len=16384 -timeout=20 \
  -print_final_stats=1 -artifact_prefix="$work/$name/failures/" "$work/$name/corpus" "$seeds"
