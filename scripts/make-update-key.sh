#!/usr/bin/env bash
# Makes the Ed25519 key pair that signs the Windows program's update feed:
#   DIR/update-key.pem   the private key (PKCS#8, readable by its owner only): keep it offline,
#                        never in the repository
#   DIR/update-key.pub   the public key as the build takes it (ZORV_UPDATE_PUBLIC_KEY): 32 bytes in
#                        base64
# An existing private key is never overwritten.
set -euo pipefail
dir="${1:?usage: make-update-key.sh DIR}"
mkdir -p "$dir"
[ ! -e "$dir/update-key.pem" ] || { echo "make-update-key.sh: $dir/update-key.pem exists" >&2; exit 2; }
(umask 077 && openssl genpkey -algorithm ed25519 -out "$dir/update-key.pem")
# The DER form of an Ed25519 public key ends with the key's 32 bytes.
openssl pkey -in "$dir/update-key.pem" -pubout -outform DER | tail -c 32 | base64 -w0 >"$dir/update-key.pub"
echo >>"$dir/update-key.pub"
echo "public key (ZORV_UPDATE_PUBLIC_KEY): $(cat "$dir/update-key.pub")"
