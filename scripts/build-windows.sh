#!/usr/bin/env bash
# Builds the Windows program with Debian's mingw-w64 into build-windows/:
#   build-windows/zorv-desktop.exe          the program
#   build-windows/resources/zorv.exe        the development companion, built for Windows
# and the Windows tests (run them with scripts/test-windows.sh). The libraries Debian ships only
# for Linux are built once from Debian's source packages into build-windows/deps (see
# scripts/windows-deps.sh). The program talks to the production service unless told otherwise:
# extra arguments go to CMake's configure step, e.g.
#   ./scripts/build-windows.sh -DZORV_SERVICE_BASE_URL=https://...
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${ZORV_WINDOWS_BUILD_DIR:-$root/build-windows}"
deps="${ZORV_WINDOWS_DEPS_DIR:-$build/deps}"

"$root/scripts/windows-deps.sh" "$deps"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DZORV_WINDOWS_DEPS="$deps/prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -UZORV_SERVICE_BASE_URL "$@"
cmake --build "$build" -j2
