#!/usr/bin/env bash
# Runs each libFuzzer target for SECONDS (default 300) from its seed corpus, in the sanitizer
# tree the test command uses. New inputs and failing ones land in
# build-test-asan/fuzz/work/<target>/ (corpus/, failures/), never in the repository.
#   scripts/fuzz.sh [SECONDS] [TARGET-REGEX]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
exec "$root/scripts/test-hardening.sh" fuzz "${1:-300}" "${2:-.}"
