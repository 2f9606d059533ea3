#!/usr/bin/env bash
# Builds the Debian package dist/zorv-desktop_<version>_<arch>.deb from a production build (the
# built-in service URL) in build-package/.
#
#   --service-url URL   aim the program at another service (a development or test package)
#   --build-dir DIR     build in DIR; an existing build is reused as it is configured
#   --out-dir DIR       where the .deb goes (default dist/)
#   --apt-repository URL --apt-keyring FILE
#                       the package adds Zorv's apt repository at URL as an apt source, signed by
#                       the public key in FILE (see scripts/publish-apt-repository.sh)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-package"
out="$root/dist"
service_url="" apt_repository="" apt_keyring=""
while (($#)); do
  case "$1" in
    --service-url) service_url="${2:?$1 needs a value}"; shift 2 ;;
    --build-dir) build="${2:?$1 needs a value}"; shift 2 ;;
    --out-dir) out="${2:?$1 needs a value}"; shift 2 ;;
    --apt-repository) apt_repository="${2:?$1 needs a value}"; shift 2 ;;
    --apt-keyring) apt_keyring=$(realpath "${2:?$1 needs a value}"); shift 2 ;;
    *) sed -n '2,10s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
  esac
done
umask 022
cd "$root"

"$root/scripts/install-deps.sh"

configure=(-S "$root" -B "$build")
if [ ! -f "$build/CMakeCache.txt" ]; then
  # A folder made here builds only what the package needs, with Debian's own compiler flags
  # (hardening included) as the release build, and without debug information, which the package
  # strips anyway.
  configure+=(-G Ninja -DZORV_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=None)
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CPPFLAGS_MAINT_APPEND=-DNDEBUG
  export DEB_CFLAGS_MAINT_STRIP=-g DEB_CXXFLAGS_MAINT_STRIP=-g
  CXXFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
  CFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CFLAGS)"
  LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
  export CXXFLAGS CFLAGS LDFLAGS
fi
if [ -n "$service_url" ]; then
  configure+=("-DZORV_SERVICE_BASE_URL=$service_url")
else
  # Back to the built-in URL, whatever the folder was configured with before.
  configure+=(-UZORV_SERVICE_BASE_URL)
fi
if [ -n "$apt_repository" ]; then
  configure+=("-DZORV_APT_REPOSITORY=$apt_repository" "-DZORV_APT_KEYRING=$apt_keyring")
else
  configure+=(-UZORV_APT_REPOSITORY -UZORV_APT_KEYRING)
fi
cmake "${configure[@]}" >/dev/null
cmake --build "$build" --target zorv-desktop -j2

# The package is assembled as dpkg's own tools expect: debian/ beside the package's tree.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$root/packaging/debian" "$work/debian"
rm "$work/debian/changelog.in"
cp "$build/packaging/debian/changelog" "$work/debian/changelog"  # with the project's version
tree="$work/debian/zorv-desktop"
DESTDIR="$tree" cmake --install "$build" --prefix /usr >/dev/null
strip --remove-section=.comment --remove-section=.note --strip-unneeded \
  "$tree/usr/lib/zorv-desktop/zorv-desktop"
doc="$tree/usr/share/doc/zorv-desktop"
install -d "$doc"
install -m 644 "$root/packaging/debian/copyright" "$doc/copyright"
gzip -9n <"$work/debian/changelog" >"$doc/changelog.gz"
gzip -9nf "$tree/usr/share/man/man1/zorv-desktop.1"
install -d "$tree/DEBIAN"

export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$work/debian/changelog" -S Timestamp)
(
  cd "$work"
  # Depends come from the libraries the executable loads.
  dpkg-shlibdeps -Tdebian/zorv-desktop.substvars debian/zorv-desktop/usr/lib/zorv-desktop/zorv-desktop
  dpkg-gencontrol -pzorv-desktop -Pdebian/zorv-desktop -Tdebian/zorv-desktop.substvars
  cd "$tree"
  find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum >DEBIAN/md5sums
  chmod 644 DEBIAN/md5sums
  # The apt source is the administrator's to change and goes when the package is purged.
  if [ -d etc ]; then
    find etc -type f | LC_ALL=C sort | sed 's|^|/|' >DEBIAN/conffiles
    chmod 644 DEBIAN/conffiles
  fi
)
chmod 755 "$tree"

mkdir -p "$out"
deb="$out/zorv-desktop_$(dpkg-parsechangelog -l "$work/debian/changelog" -S Version)_$(dpkg --print-architecture).deb"
dpkg-deb --root-owner-group -Zxz --build "$tree" "$deb" >/dev/null
url=$(sed -n 's/^ZORV_SERVICE_BASE_URL:[A-Z]*=//p' "$build/CMakeCache.txt")
echo "Built $deb (service $url)"
