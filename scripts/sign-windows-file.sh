#!/usr/bin/env bash
# Signs one Windows executable in place with Authenticode SHA-256, using Debian's osslsigncode.
#   sign-windows-file.sh FILE.exe
#   sign-windows-file.sh --identity OUT
# What to sign with comes from the environment, as scripts/build-windows.sh --sign sets it:
#   ZORV_SIGN_PFX             the PKCS#12 file holding the certificate and its key
#   ZORV_SIGN_PASSWORD_FILE   a file holding the PFX's password (read by osslsigncode itself, so
#                             the password is never on a command line)
#   ZORV_SIGN_TIMESTAMP       an RFC 3161 timestamp server's URL, or "none" (test builds only: the
#                             signature then stops being valid when the certificate expires)
# With --identity nothing is signed: OUT gets what would sign, the PFX file's SHA-256, the
# subject and SHA-256 fingerprint of the certificate its password opens, and the timestamp
# choice, and is left untouched when it holds that already. The build writes it before anything
# is signed, so a renewed certificate (even at the same path), another password file or another
# timestamp choice signs everything again, and a password that opens nothing fails at once.
# Nothing in OUT reveals the password.
set -euo pipefail
fail() { echo "sign-windows-file.sh: $*" >&2; exit 2; }
identity=""
if [ "${1:-}" = --identity ]; then
  identity="${2:?usage: sign-windows-file.sh --identity OUT}"
else
  file="${1:?usage: sign-windows-file.sh FILE.exe}"
fi
[ -n "${ZORV_SIGN_PFX:-}" ] || fail "ZORV_SIGN_PFX is not set"
[ -n "${ZORV_SIGN_PASSWORD_FILE:-}" ] ||
  fail "ZORV_SIGN_PASSWORD_FILE is not set: build with scripts/build-windows.sh --sign, which" \
       "hands it to the build step"
[ -n "${ZORV_SIGN_TIMESTAMP:-}" ] ||
  fail "ZORV_SIGN_TIMESTAMP is not set: a timestamp server's URL, or none for a test build"

if [ -n "$identity" ]; then
  [ -r "$ZORV_SIGN_PFX" ] || fail "cannot read the PFX file $ZORV_SIGN_PFX"
  [ -r "$ZORV_SIGN_PASSWORD_FILE" ] || fail "cannot read the password file"
  # The password as osslsigncode reads it (its first line, up to a CR or LF), handed to openssl
  # through a pipe of the shell's own, never on a command line.
  password=""
  IFS= read -r password <"$ZORV_SIGN_PASSWORD_FILE" || true
  password=${password%%$'\r'*}
  certificate=""
  for legacy in "" -legacy; do  # -legacy: a PFX made with the older ciphers (RC2)
    certificate=$(openssl pkcs12 ${legacy:+"$legacy"} -in "$ZORV_SIGN_PFX" -passin fd:3 -nokeys -clcerts \
                    3< <(printf '%s' "$password") 2>/dev/null) && break
  done
  unset password
  [ -n "$certificate" ] || fail "the password file does not open $ZORV_SIGN_PFX"
  opened=$(openssl x509 -noout -subject -fingerprint -sha256 <<<"$certificate" 2>/dev/null) ||
    fail "$ZORV_SIGN_PFX holds no certificate with its key"
  new="$identity.new"
  {
    echo "PFX SHA-256: $(sha256sum <"$ZORV_SIGN_PFX" | cut -d ' ' -f 1)"
    echo "$opened"
    echo "timestamp: $ZORV_SIGN_TIMESTAMP"
  } >"$new"
  if cmp -s "$new" "$identity"; then rm -f "$new"; else mv -f "$new" "$identity"; fi
  exit 0
fi

options=(-pkcs12 "$ZORV_SIGN_PFX" -readpass "$ZORV_SIGN_PASSWORD_FILE" -h sha256 -n Zorv
         -i https://zorv.app)
if [ "$ZORV_SIGN_TIMESTAMP" != none ]; then
  options+=(-ts "$ZORV_SIGN_TIMESTAMP")
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
osslsigncode sign "${options[@]}" -in "$file" -out "$work/signed" >/dev/null
mv -f "$work/signed" "$file"
