#!/usr/bin/env bash
# Builds the Windows program with Debian's mingw-w64 into build-windows/:
#   build-windows/zorv-desktop.exe          the program
#   build-windows/resources/zorv.exe        the development companion, built for Windows
# and the Windows tests (run them with scripts/test-windows.sh). The libraries Debian ships only
# for Linux are built once from Debian's source packages into build-windows/deps (see
# scripts/windows-deps.sh). The program talks to the production service unless told otherwise:
# extra arguments go to CMake's configure step, e.g.
#   ./scripts/build-windows.sh -DZORV_SERVICE_BASE_URL=https://...
#
# Signing (Authenticode SHA-256 with Debian's osslsigncode) of the shipped zorv-desktop.exe and
# setup_helper.exe, the uninstaller inside the installer and the installer itself; without --sign
# nothing is signed. A companion given with -DZORV_INSTALLER_COMPANION=FILE ships exactly as given,
# its own signature kept.
#   --sign PFX                 the PKCS#12 file with the code-signing certificate and its key
#   --sign-password-file F     the PFX's password is in F; otherwise it is taken from the
#                              environment variable ZORV_SIGN_PASSWORD (never from a command line)
#   --timestamp URL            add an RFC 3161 timestamp from URL, so the signatures stay valid
#                              after the certificate expires (required with --sign, unless:)
#   --no-timestamp             sign without one (test builds only)
# The password file reaches the build step through its environment only: nothing in the build
# folder names it. Signed again with anything else (a renewed certificate, even at the same path,
# another password file or timestamp choice), a build folder signed before has everything signed
# again; each build checks that the password opens the PFX before anything is signed.
#   --target NAME              build only NAME (a target, or a file of the build folder such as
#                              shipped/setup_helper.exe); may be given again
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Absolute: CMake is handed the dependencies' folder, and a relative one is not found from there.
build=$(realpath -m "${ZORV_WINDOWS_BUILD_DIR:-$root/build-windows}")
deps=$(realpath -m "${ZORV_WINDOWS_DEPS_DIR:-$build/deps}")

pfx="" password_file="" timestamp=""
configure=()
targets=()
while (($#)); do
  case "$1" in
    --sign) pfx=$(realpath "${2:?$1 needs a PFX file}"); shift 2 ;;
    --sign-password-file) password_file=$(realpath "${2:?$1 needs a file}"); shift 2 ;;
    --timestamp) timestamp="${2:?$1 needs a URL}"; shift 2 ;;
    --no-timestamp) timestamp=none; shift ;;
    --target) targets+=(--target "${2:?$1 needs a name}"); shift 2 ;;
    *) configure+=("$1"); shift ;;
  esac
done
if [ -n "$pfx" ]; then
  if [ -z "$timestamp" ]; then
    echo "build-windows.sh: --sign needs --timestamp URL (an RFC 3161 timestamp server), or" \
         "--no-timestamp for a test build: without a timestamp the signatures stop being valid" \
         "when the certificate expires" >&2
    exit 2
  fi
  if [ -z "$password_file" ]; then
    # The password from the environment goes to osslsigncode in a file only this user can read,
    # removed when the build ends.
    password_file=$(umask 077 && mktemp /tmp/zorv-sign-XXXXXX)
    trap 'rm -f "$password_file"' EXIT
    printf '%s' "${ZORV_SIGN_PASSWORD:-}" >"$password_file"
  fi
  signing=(-DZORV_SIGN_PFX="$pfx" -DZORV_SIGN_TIMESTAMP="$timestamp")
else
  if [ -n "$timestamp$password_file" ]; then
    echo "build-windows.sh: --timestamp, --no-timestamp and --sign-password-file go with --sign" >&2
    exit 2
  fi
  signing=(-UZORV_SIGN_PFX -UZORV_SIGN_TIMESTAMP)
fi

"$root/scripts/windows-deps.sh" "$deps"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DZORV_WINDOWS_DEPS="$deps/prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -UZORV_SERVICE_BASE_URL "${signing[@]}" "${configure[@]}"
ZORV_SIGN_PASSWORD_FILE="$password_file" cmake --build "$build" -j2 "${targets[@]}"
