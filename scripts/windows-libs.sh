#!/usr/bin/env bash
# Builds the libraries Debian has no mingw-w64 build of (RE2, libarchive) from Debian's own
# source packages, for the Windows cross build, into <dir>/prefix. Everything stays under <dir>
# (a private apt source list for the deb-src entries, the sources, the builds), and a finished
# build is kept: a second run does nothing.
#   scripts/windows-libs.sh <dir>
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$(mkdir -p "$1" && cd "$1" && pwd)
prefix=$dir/prefix
stamp=$prefix/.done-re2_20220601+dfsg-1-libarchive_3.6.2-1+deb12u5
[ -f "$stamp" ] && exit 0

# The same Debian mirror as the system's, as deb-src entries in a list of our own.
apt=$dir/apt
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
cat > "$apt/sources.list" <<LIST
deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm main
deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm-updates main
deb-src [signed-by=$keyring] http://deb.debian.org/debian-security bookworm-security main
LIST
aptopts=(-o "Dir::Etc::SourceList=$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
         -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o APT::Sandbox::User=root)
src=$dir/src
mkdir -p "$src"
if [ ! -d "$src/re2-20220601+dfsg" ] || [ ! -d "$src/libarchive-3.6.2" ]; then
  apt-get "${aptopts[@]}" update -qq
  (cd "$src" && apt-get "${aptopts[@]}" source -qq re2=20220601+dfsg-1 libarchive=3.6.2-1+deb12u5)
fi

jobs=${TW_JOBS:-$(nproc)}
cmake_common=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=$root/cmake/mingw-w64.cmake
              -DCMAKE_INSTALL_PREFIX=$prefix -DBUILD_SHARED_LIBS=OFF)

# The source package leaves out RE2's generated tables; Debian's build makes them from the
# unicode-data package, and so do we.
re2src=$src/re2-20220601+dfsg
[ -f "$re2src/re2/perl_groups.cc" ] || perl "$re2src/re2/make_perl_groups.pl" > "$re2src/re2/perl_groups.cc"
for t in casefold groups; do
  [ -f "$re2src/re2/unicode_$t.cc" ] ||
    (cd "$re2src/re2" && python3 make_unicode_$t.py > unicode_$t.cc)
done
# RE2 builds while libarchive's configure step, which runs one probe at a time, takes its turn.
(
  cmake -S "$src/re2-20220601+dfsg" -B "$dir/build-re2" "${cmake_common[@]}" \
    -DRE2_BUILD_TESTING=OFF >/dev/null
  cmake --build "$dir/build-re2" -j "$jobs" >/dev/null
  cmake --install "$dir/build-re2" >/dev/null
) &
re2=$!

# Only what the program reads: zip (deflate, through mingw's zlib) and gzip-compressed tar.
cmake -S "$src/libarchive-3.6.2" -B "$dir/build-libarchive" "${cmake_common[@]}" \
  -DENABLE_TEST=OFF -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF \
  -DENABLE_OPENSSL=OFF -DENABLE_CNG=OFF -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF \
  -DENABLE_LIBB2=OFF -DENABLE_LZ4=OFF -DENABLE_LZO=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
  -DENABLE_BZip2=OFF -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_PCREPOSIX=OFF \
  -DENABLE_ICONV=OFF -DENABLE_ACL=OFF -DENABLE_XATTR=OFF \
  -DENABLE_ZLIB=ON -DZLIB_LIBRARY=/usr/x86_64-w64-mingw32/lib/libz.a \
  -DZLIB_WINAPI_EXITCODE=1 -DZLIB_WINAPI_EXITCODE__TRYRUN_OUTPUT= >/dev/null
# (The zlib probe would run a test program, which a cross build cannot: its answer, "no
# ZLIB_WINAPI", is given above, as it is for mingw's zlib.)
cmake --build "$dir/build-libarchive" -j "$jobs" --target archive_static >/dev/null
wait "$re2" || { echo "building RE2 failed"; exit 1; }
mkdir -p "$prefix/lib" "$prefix/include"
cp "$dir/build-libarchive/libarchive/libarchive_static.a" "$prefix/lib/libarchive.a"
cp "$src/libarchive-3.6.2/libarchive/archive.h" "$src/libarchive-3.6.2/libarchive/archive_entry.h" \
  "$prefix/include/"
touch "$stamp"
