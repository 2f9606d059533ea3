#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test. Exits non-zero on any failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${ZORV_TEST_BUILD_DIR:-$root/build-test}"

"$root/scripts/install-deps.sh"
# The sources keep the project's format (scripts/format.sh applies it).
"$root/scripts/format.sh" --check

# The tests aim the program at a loopback service; the port is the tests' own.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZORV_SERVICE_BASE_URL=http://127.0.0.1:47811
cmake --build "$build" -j2

npm ci --prefix "$root/tests/page" --no-audit --no-fund --loglevel=error

export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
ctest --test-dir "$build" --output-on-failure -j2 --timeout 600

# The same tests under the sanitizers, the fuzz targets briefly, in build trees of their own.
"$root/scripts/test-hardening.sh"
# The Windows program: cross-built with mingw-w64 into build-windows/ and tested under Wine.
"$root/scripts/test-windows.sh"
