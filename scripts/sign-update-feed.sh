#!/usr/bin/env bash
# Writes and signs the update feed that announces a Windows release to installed programs:
#   OUT/<feed name>       the feed: version, date, notes, the installer's address, size and SHA-256
#   OUT/<feed name>.sig   its detached Ed25519 signature (base64), checked by the program against
#                         the public key it was built with
#   --key FILE           the private key made by make-update-key.sh (required: nothing is written
#                        unsigned)
#   --installer FILE     the signed installer to announce
#   --url URL            where the installer will be downloaded from (https)
#   --version X.Y.Z      the installer's version
#   --notes-zh TEXT      short notes in Chinese; --notes-en TEXT: in English
#   --out DIR            the folder the feed is written to; --name NAME: the feed's file name
#                        (default feed.json); --date YYYY-MM-DD (default today)
set -euo pipefail
key="" installer="" url="" version="" notes_zh="" notes_en="" out="" name="feed.json"
date=$(date -u +%F)
fail() { echo "sign-update-feed.sh: $*" >&2; exit 2; }
while (($#)); do
  case "$1" in
    --key) key="${2:?}"; shift 2 ;;
    --installer) installer="${2:?}"; shift 2 ;;
    --url) url="${2:?}"; shift 2 ;;
    --version) version="${2:?}"; shift 2 ;;
    --notes-zh) notes_zh="${2?}"; shift 2 ;;
    --notes-en) notes_en="${2?}"; shift 2 ;;
    --out) out="${2:?}"; shift 2 ;;
    --name) name="${2:?}"; shift 2 ;;
    --date) date="${2:?}"; shift 2 ;;
    *) sed -n '2,15s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
  esac
done
[ -n "$key" ] || fail "--key names the private key: a feed is never published unsigned"
[ -r "$key" ] || fail "cannot read the private key $key"
[ -f "$installer" ] || fail "--installer names the installer to announce"
[[ "$version" =~ ^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)$ ]] || fail "--version is X.Y.Z"
[ -n "$url" ] && [ -n "$out" ] || fail "--url and --out are required"
mkdir -p "$out"
feed="$out/$name"
python3 - "$feed" "$version" "$date" "$notes_zh" "$notes_en" "$url" "$installer" <<'PY'
import hashlib, json, os, sys
feed, version, date, zh, en, url, installer = sys.argv[1:]
digest = hashlib.sha256(open(installer, "rb").read()).hexdigest()
document = {"version": version, "date": date, "notes": {"zh": zh, "en": en},
            "installer": {"url": url, "size": os.path.getsize(installer), "sha256": digest}}
with open(feed, "w", encoding="utf-8") as out:
    json.dump(document, out, ensure_ascii=False, indent=2)
    out.write("\n")
PY
openssl pkeyutl -sign -inkey "$key" -rawin -in "$feed" | base64 -w0 >"$feed.sig"
echo >>"$feed.sig"
echo "wrote $feed and $feed.sig"
