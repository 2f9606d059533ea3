#!/usr/bin/env bash
# Formats the C and C++ sources with clang-format-19 and the project's .clang-format.
#   --check   change nothing; name the files that are not formatted and fail if there are any
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mapfile -d '' files < <(git ls-files -z --cached --others --exclude-standard '*.c' '*.cpp' '*.h' '*.hpp')
if [ "${1:-}" = --check ]; then
  if ! report=$(clang-format-19 --dry-run --Werror "${files[@]}" 2>&1); then
    grep -o '^[^:]*:[0-9]*:[0-9]*: error' <<<"$report" | cut -d: -f1 | sort -u |
      sed 's/^/not formatted: /' >&2
    echo "scripts/format.sh formats them" >&2
    exit 1
  fi
  exit 0
fi
clang-format-19 -i "${files[@]}"
