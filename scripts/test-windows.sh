#!/usr/bin/env bash
# Builds the Windows program (scripts/build-windows.sh) and runs its tests under Wine, in a fresh
# Wine prefix that is removed afterwards. Exits non-zero on any failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${ZORV_WINDOWS_BUILD_DIR:-$root/build-windows}"

# The test build talks to a stand-in service on the loopback, like the Linux test build.
# The installer of the test build ships the development companion.
ZORV_WINDOWS_BUILD_DIR="$build" "$root/scripts/build-windows.sh" -DZORV_SERVICE_BASE_URL=http://127.0.0.1:47811 \
  -DZORV_INSTALLER_DEV_COMPANION=ON

# No Mono or Gecko prompt in a new prefix, and no menu entries or file types of the installed
# programs written into the user's desktop (winemenubuilder).
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
WINEPREFIX=$(mktemp -d /tmp/zorv-wine-XXXXXX)
export WINEPREFIX
finish() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap finish EXIT
# One Wine server for the whole run (each program starts in a fraction of a second), and the
# prefix made once before the tests start.
wineserver -p
wineboot -i >/dev/null 2>&1

ctest --test-dir "$build" --output-on-failure -j2 --timeout 600
