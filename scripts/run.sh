#!/usr/bin/env bash
# Installs what is needed, builds a development build aimed at the loopback development service,
# starts that service and opens the program's window (under Xvfb when there is no display).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${ZORV_DEV_BUILD_DIR:-$root/build-dev}"
port="${ZORV_DEV_SERVICE_PORT:-8787}"

"$root/scripts/install-deps.sh"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORV_BUILD_TESTS=OFF \
  -DZORV_SERVICE_BASE_URL="http://127.0.0.1:$port"
cmake --build "$build" -j2

# A development run keeps its companion configuration file apart from a real one.
export ZORV_CONFIG="${ZORV_CONFIG:-$build/dev-config/config.json}"

"$build/zorv-dev-service" --port "$port" --data-dir "$build/dev-service-data" &
service=$!
trap 'kill "$service" 2>/dev/null || true' EXIT

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: running under Xvfb (screen 1280x800)." >&2
  xvfb-run -a -s "-screen 0 1280x800x24" "$build/zorv-desktop"
else
  "$build/zorv-desktop"
fi
