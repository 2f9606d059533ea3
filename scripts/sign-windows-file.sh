#!/usr/bin/env bash
# Signs one Windows executable in place with Authenticode SHA-256, using Debian's osslsigncode.
# What to sign with comes from the environment, as scripts/build-windows.sh --sign sets it:
#   ZORV_SIGN_PFX             the PKCS#12 file holding the certificate and its key
#   ZORV_SIGN_PASSWORD_FILE   a file holding the PFX's password (read by osslsigncode itself, so
#                             the password is never on a command line)
#   ZORV_SIGN_TIMESTAMP       an RFC 3161 timestamp server's URL, or "none" (test builds only: the
#                             signature then stops being valid when the certificate expires)
set -euo pipefail
file="${1:?usage: sign-windows-file.sh FILE.exe}"
fail() { echo "sign-windows-file.sh: $*" >&2; exit 2; }
[ -n "${ZORV_SIGN_PFX:-}" ] || fail "ZORV_SIGN_PFX is not set"
[ -n "${ZORV_SIGN_PASSWORD_FILE:-}" ] ||
  fail "ZORV_SIGN_PASSWORD_FILE is not set: build with scripts/build-windows.sh --sign, which" \
       "hands it to the build step"
[ -n "${ZORV_SIGN_TIMESTAMP:-}" ] ||
  fail "ZORV_SIGN_TIMESTAMP is not set: a timestamp server's URL, or none for a test build"
options=(-pkcs12 "$ZORV_SIGN_PFX" -readpass "$ZORV_SIGN_PASSWORD_FILE" -h sha256 -n Zorv
         -i https://zorv.app)
if [ "$ZORV_SIGN_TIMESTAMP" != none ]; then
  options+=(-ts "$ZORV_SIGN_TIMESTAMP")
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
osslsigncode sign "${options[@]}" -in "$file" -out "$work/signed" >/dev/null
mv -f "$work/signed" "$file"
