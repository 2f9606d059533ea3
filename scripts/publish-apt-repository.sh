#!/usr/bin/env bash
# Publishes the Debian packages of a folder as a signed apt repository, the one a package built
# with `scripts/package.sh --apt-repository URL` points apt at:
#   pool/main/*.deb
#   dists/stable/main/binary-<arch>/Packages, Packages.gz
#   dists/stable/Release, InRelease (signed inline) and Release.gpg (detached)
# The repository folder may hold earlier releases: their packages stay in the pool and the index
# lists every version. Release is signed with SHA-512 digests (apt refuses SHA-1).
#   --key KEY        the signing key, as gpg names it (fingerprint); the secret key is read from
#                    gpg's keyring (GNUPGHOME) and never written anywhere
#   --packages DIR   the .deb files to publish (default dist/)
#   --out DIR        the repository folder
# Without a key nothing is published.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
key="" packages="$root/dist" out=""
fail() { echo "publish-apt-repository.sh: $*" >&2; exit 2; }
while (($#)); do
  case "$1" in
    --key) key="${2:?$1 needs a key}"; shift 2 ;;
    --packages) packages="${2:?$1 needs a folder}"; shift 2 ;;
    --out) out="${2:?$1 needs a folder}"; shift 2 ;;
    *) sed -n '2,14s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
  esac
done
[ -n "$key" ] || fail "--key names the signing key: a repository is never published unsigned"
[ -n "$out" ] || fail "--out names the repository folder"
gpg --batch --list-secret-keys "$key" >/dev/null 2>&1 || fail "no secret key $key in gpg's keyring"
shopt -s nullglob
debs=("$packages"/*.deb)
((${#debs[@]})) || fail "no .deb in $packages"

arch=$(dpkg --print-architecture)
index="dists/stable/main/binary-$arch"
mkdir -p "$out/pool/main" "$out/$index"
cp "${debs[@]}" "$out/pool/main/"
cd "$out"
apt-ftparchive packages pool/main >"$index/Packages"
gzip -9nc "$index/Packages" >"$index/Packages.gz"
rm -f dists/stable/Release dists/stable/InRelease dists/stable/Release.gpg
apt-ftparchive -o APT::FTPArchive::Release::Origin=Zorv -o APT::FTPArchive::Release::Label=Zorv \
  -o APT::FTPArchive::Release::Suite=stable -o APT::FTPArchive::Release::Codename=stable \
  -o APT::FTPArchive::Release::Architectures="$arch" -o APT::FTPArchive::Release::Components=main \
  -o APT::FTPArchive::Release::MD5=no -o APT::FTPArchive::Release::SHA1=no \
  release dists/stable >Release.new
mv Release.new dists/stable/Release
sign=(gpg --batch --yes --local-user "$key" --digest-algo SHA512)
"${sign[@]}" --clearsign --output dists/stable/InRelease dists/stable/Release
"${sign[@]}" --armor --detach-sign --output dists/stable/Release.gpg dists/stable/Release
echo "Published ${#debs[@]} package(s) in $out, signed by $key"
