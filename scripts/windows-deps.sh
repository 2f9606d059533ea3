#!/usr/bin/env bash
# Builds the libraries the Windows program needs and Debian ships only for Linux, from Debian's
# own source packages, for x86_64-w64-mingw32: libcurl (Schannel for TLS, HTTP only), the Brotli
# decoder, Nayuki's QR Code generator, libsodium (the update feed's signature), and GoogleTest (from the googletest package's sources).
# Installs them under
#   <deps folder>/prefix
# and reuses that folder when it is complete, so only the first build pays for it. The licence
# text of each library the program links goes to prefix/share/licenses/<name>/LICENSE, taken from
# the very source it was built from, with the source's name and version in .../source beside it;
# the build's third-party notices are made from them.
#   usage: scripts/windows-deps.sh DEPS_FOLDER
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deps=$(mkdir -p "$1" && cd "$1" && pwd)
prefix="$deps/prefix"
# Each part is built once; bump `recipe` when the recipe changes, so a stale cache is rebuilt.
recipe=2
done_stamp() { echo "$prefix/.complete-$1-$recipe"; }
if [ -f "$(done_stamp curl)" ] && [ -f "$(done_stamp brotli)" ] && [ -f "$(done_stamp googletest)" ] &&
   [ -f "$(done_stamp httplib)" ] && [ -f "$(done_stamp qrcodegen)" ] && [ -f "$(done_stamp sodium)" ]; then
  exit 0
fi

rm -rf "$deps/src" "$deps/build"
mkdir -p "$deps/src" "$deps/build" "$prefix" "$deps/apt/lists/partial" "$deps/apt/cache/archives/partial"
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
jobs=2
# Test programs that CMake's checks run go to a Wine prefix of their own, never ~/.wine.
export WINEPREFIX="$deps/wine" WINEDEBUG=-all

keyring=/usr/share/keyrings/debian-archive-keyring.gpg
cat > "$deps/apt/sources.list" <<LIST
deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm main
deb-src [signed-by=$keyring] http://deb.debian.org/debian-security bookworm-security main
LIST
apt_private=(-o "Dir::Etc::sourcelist=$deps/apt/sources.list" -o Dir::Etc::sourceparts=-
             -o "Dir::State::Lists=$deps/apt/lists" -o "Dir::Cache=$deps/apt/cache"
             -o "Debug::NoLocking=1" -q)
apt-get "${apt_private[@]}" update >/dev/null
# The newest version first (security updates), then the release's own when a mirror lacks it.
# cpp-httplib's source package has the single-header form the loopback test servers need (the
# Debian -dev package splits it into a header and a Linux library).
for package in curl brotli cpp-httplib libsodium; do
  (cd "$deps/src" && { apt-get "${apt_private[@]}" source "$package" >/dev/null 2>&1 ||
                       apt-get "${apt_private[@]}" source "$package/bookworm" >/dev/null 2>&1; }) ||
    { echo "cannot fetch the $package source package" >&2; exit 1; }
done
# The QR Code generator is built from the upstream tarball of its source package
# (qr-code-generator), the library's sources; a mirror may lack the Debian part (its packaging).
# apt keeps a file only when it matches the signed source index, so a tarball it kept is sound
# even when the whole fetch failed.
for package in qr-code-generator qr-code-generator/bookworm; do
  (cd "$deps/src" && apt-get "${apt_private[@]}" source --download-only "$package" >/dev/null 2>&1) &&
    break
done
qrcodegen_tarball=$(find "$deps/src" -maxdepth 1 -name 'qr-code-generator_*.orig.tar.*' ! -name '*.asc' | head -n1)
[ -n "$qrcodegen_tarball" ] || { echo "cannot fetch the qr-code-generator source package" >&2; exit 1; }
tar -xf "$qrcodegen_tarball" -C "$deps/src"
curl_src=$(find "$deps/src" -maxdepth 1 -type d -name 'curl-*' | head -n1)
brotli_src=$(find "$deps/src" -maxdepth 1 -type d -name 'brotli-*' | head -n1)
httplib_src=$(find "$deps/src" -maxdepth 1 -type d -name 'cpp-httplib-*' | head -n1)
qrcodegen_src=$(find "$deps/src" -maxdepth 1 -type d -name 'QR-Code-generator-*' | head -n1)
sodium_src=$(find "$deps/src" -maxdepth 1 -type d -name 'libsodium-*' | head -n1)

# keep_licence NAME FILE SOURCE: the licence text of a linked library, and where it came from.
keep_licence() {
  [ -s "$2" ] || { echo "no licence text for $1 in $2" >&2; exit 1; }
  mkdir -p "$prefix/share/licenses/$1"
  cp "$2" "$prefix/share/licenses/$1/LICENSE"
  printf '%s\n' "$3" >"$prefix/share/licenses/$1/source"
}
# The Debian version of a source package fetched into $deps/src.
source_version() { sed -n 's/^Version: //p' "$(find "$deps/src" -maxdepth 1 -name "$1_*.dsc" | head -n1)"; }

if [ ! -f "$(done_stamp curl)" ]; then

echo "building libcurl for Windows (Schannel) from $(basename "$curl_src")" >&2
cmake -S "$curl_src" -B "$deps/build/curl" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
  -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
  -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
  -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF \
  -DENABLE_UNICODE=ON >/dev/null
cmake --build "$deps/build/curl" -j"$jobs" >/dev/null
cmake --install "$deps/build/curl" >/dev/null
keep_licence curl "$curl_src/COPYING" "Debian source package curl $(source_version curl)"
touch "$(done_stamp curl)"
fi

if [ ! -f "$(done_stamp brotli)" ]; then
echo "building the Brotli decoder for Windows from $(basename "$brotli_src")" >&2
mkdir -p "$deps/build/brotli" "$prefix/lib" "$prefix/include"
objects=()
for source in "$brotli_src"/c/common/*.c "$brotli_src"/c/dec/*.c; do
  object="$deps/build/brotli/$(basename "$(dirname "$source")")_$(basename "$source" .c).o"
  x86_64-w64-mingw32-gcc-posix -O2 -I"$brotli_src/c/include" -c "$source" -o "$object"
  objects+=("$object")
done
rm -f "$prefix/lib/libbrotlidec.a"
x86_64-w64-mingw32-ar rcs "$prefix/lib/libbrotlidec.a" "${objects[@]}"
cp -r "$brotli_src/c/include/brotli" "$prefix/include/"
keep_licence brotli "$brotli_src/LICENSE" "Debian source package brotli $(source_version brotli)"
touch "$(done_stamp brotli)"
fi

if [ ! -f "$(done_stamp qrcodegen)" ]; then
echo "building the QR Code generator for Windows from $(basename "$qrcodegen_src")" >&2
# Its C++ library is one file; the header goes to a folder of its own, as Debian installs it.
mkdir -p "$deps/build/qrcodegen" "$prefix/lib" "$prefix/include/qrcodegen"
x86_64-w64-mingw32-g++-posix -std=c++17 -O2 -c "$qrcodegen_src/cpp/qrcodegen.cpp" \
  -o "$deps/build/qrcodegen/qrcodegen.o"
rm -f "$prefix/lib/libqrcodegencpp.a"
x86_64-w64-mingw32-ar rcs "$prefix/lib/libqrcodegencpp.a" "$deps/build/qrcodegen/qrcodegen.o"
cp "$qrcodegen_src/cpp/qrcodegen.hpp" "$prefix/include/qrcodegen/"
# Its licence is the last section of the project's read-me.
sed -n '/^License$/,$p' "$qrcodegen_src/Readme.markdown" >"$deps/build/qrcodegen/LICENSE"
grep -q 'Permission is hereby granted' "$deps/build/qrcodegen/LICENSE" ||
  { echo "the QR Code generator's read-me holds no licence text" >&2; exit 1; }
keep_licence qrcodegen "$deps/build/qrcodegen/LICENSE" \
  "Debian source package qr-code-generator $(source_version qr-code-generator)"
touch "$(done_stamp qrcodegen)"
fi

if [ ! -f "$(done_stamp sodium)" ]; then
echo "building libsodium for Windows from $(basename "$sodium_src")" >&2
# A static library: Ed25519 signatures and SHA-256 for the update feed and its installer.
mkdir -p "$deps/build/sodium"
# Debian's source carries no generated configure script.
(cd "$sodium_src" && autoreconf -fi >/dev/null 2>&1)
(cd "$deps/build/sodium" &&
  "$sodium_src/configure" --host=x86_64-w64-mingw32 --prefix="$prefix" --disable-shared \
    --enable-static --disable-ssp --disable-pie CC=x86_64-w64-mingw32-gcc-posix CFLAGS=-O2 >/dev/null &&
  make -j"$jobs" >/dev/null && make install >/dev/null)
keep_licence libsodium "$sodium_src/LICENSE" "Debian source package libsodium $(source_version libsodium)"
touch "$(done_stamp sodium)"
fi

if [ ! -f "$(done_stamp googletest)" ]; then
echo "building GoogleTest for Windows from /usr/src/googletest" >&2
cmake -S /usr/src/googletest -B "$deps/build/googletest" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_GMOCK=OFF \
  -DINSTALL_GTEST=ON >/dev/null
cmake --build "$deps/build/googletest" -j"$jobs" >/dev/null
cmake --install "$deps/build/googletest" >/dev/null
touch "$(done_stamp googletest)"
fi

# Header-only libraries, each in a folder of its own, so /usr/include never joins the target's
# include path: nlohmann/json from the installed package, cpp-httplib's single header.
mkdir -p "$prefix/include" "$prefix/include/httplib"
cp -r /usr/include/nlohmann "$prefix/include/"
keep_licence nlohmann-json /usr/share/doc/nlohmann-json3-dev/copyright \
  "Debian package nlohmann-json3-dev $(dpkg-query -W -f='${Version}' nlohmann-json3-dev)"
cp "$httplib_src/httplib.h" "$prefix/include/httplib/"
touch "$(done_stamp httplib)"

rm -rf "$deps/src" "$deps/build"
