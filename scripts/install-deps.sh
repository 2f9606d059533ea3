#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libcurl4-openssl-dev nlohmann-json3-dev
  # The update feed's Ed25519 signature and the installer's SHA-256 (the Windows updater's rules,
  # tested here).
  libsodium-dev
  libbrotli-dev brotli
  # ZIP bundles of several files: zlib's CRC-32; the tests read them back with Info-ZIP's unzip,
  # bsdtar and 7-Zip (below); Info-ZIP's zip is the benchmark's reference (zip -0 -r -).
  zlib1g-dev unzip zip libarchive-tools
  # QR codes of share links; the tests draw them (rsvg-convert) and read them back (zbarimg).
  libqrcodegencpp-dev zbar-tools librsvg2-bin
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  xvfb xauth webkit2gtk-driver xdotool imagemagick fonts-noto-cjk fonts-noto-color-emoji
  curl python3 chromium chromium-driver xclip
  # One window per user session: the tests run a session bus of their own (dbus-daemon,
  # dbus-run-session) and open files through the desktop entry (gio).
  dbus-daemon libglib2.0-bin
  # pgrep: the tests find a start of the program by its command line.
  procps
  # Company proxies: the desktop's proxy settings and PAC files through GIO (glib-networking's
  # GNOME resolver and libproxy, whose PAC runner the D-Bus service glib-pacrunner uses; the
  # settings' schemas); the tests run real squid proxies, with Basic and with Negotiate against a
  # Kerberos realm of their own (KDC, its database tools, kinit).
  glib-networking glib-networking-services libproxy1-plugin-webkit gsettings-desktop-schemas
  squid krb5-kdc krb5-admin-server krb5-user
  # Certificates for the tests' loopback https servers.
  openssl
  dpkg-dev lintian desktop-file-utils appstream x11-utils
  # The signed apt repository the package can be published to (apt-ftparchive).
  apt-utils
  # The sanitizer and fuzz builds: a clang that knows <expected> (the default clang-14 does not),
  # libFuzzer, and the symbolizer of their reports.
  clang-19 libclang-rt-19-dev llvm-19
  # What a screen-reader user hears from the real window: the accessibility bus, Orca (its speech
  # goes to a file in the tests, so no audio or speech-dispatcher is involved) and AT-SPI from Python.
  at-spi2-core orca python3-pyatspi
  # The code format the test command checks.
  clang-format-19
  # The Windows program: cross compilers, Wine to run its tests, the installer builder, resource
  # readers; dpkg-dev unpacks the Debian source packages built for the target.
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools binutils-mingw-w64-x86-64
  wine wine64 nsis python3-pefile icoutils googletest libz-mingw-w64-dev
  # Signing the Windows files; 7-Zip reads an installer's payload back in the tests.
  osslsigncode p7zip-full
  # libsodium's source package carries no generated configure script.
  autoconf automake libtool
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  # Wait for another apt run (a second checkout installing at the same time) instead of failing.
  apt_opts=(-o DPkg::Lock::Timeout=900)
  "${sudo_cmd[@]}" apt-get "${apt_opts[@]}" update -q
  "${sudo_cmd[@]}" apt-get "${apt_opts[@]}" install -y -q --no-install-recommends "${missing[@]}"
fi

# Node.js and npm come with the machine (nodesource build); Debian's npm package conflicts with it.
command -v node >/dev/null && command -v npm >/dev/null || {
  echo "node and npm are required for the page tests" >&2; exit 1; }
