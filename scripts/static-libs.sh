#!/usr/bin/env bash
# Builds the static libraries a self-contained program links, from Debian's own source packages,
# for one target:
#   windows      RE2 and libarchive for the mingw-w64 build (zlib is mingw's libz.a, HTTPS is
#                WinHTTP)
#   linux-amd64  RE2, libarchive, libcurl, OpenSSL and zlib for the portable Linux build
#   linux-arm64  the same, cross-built with Debian's aarch64 compiler
#   scripts/static-libs.sh <target> [dir]      prints the folder with the libraries and headers,
#                                              <dir>/prefix
# <dir> defaults to $TW_DEPS_CACHE/<target>, and TW_DEPS_CACHE to ~/.cache/tarnwick-deps (or
# $XDG_CACHE_HOME/tarnwick-deps): outside the checkout, so that every clone on the machine, CI's
# fresh ones included, builds them once. Everything stays under <dir> (a private apt source list
# with the deb-src entries of the system's own mirror, the sources, the builds). The versions are
# the newest the sources offer, checked against a minimum; a finished build is stamped with
# them, so a second run only asks apt which versions are current, and a new version rebuilds.
# Without the network a finished build is kept as it is.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
target=${1:?"usage: scripts/static-libs.sh windows|linux-amd64|linux-arm64 [dir]"}
case "$target" in
  windows | linux-amd64 | linux-arm64) ;;
  *) echo "unknown target: $target" >&2; exit 2 ;;
esac
cache=${TW_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tarnwick-deps}
dir=${2:-$cache/$target}
dir=$(mkdir -p "$dir" && cd "$dir" && pwd)
prefix=$dir/prefix
jobs=${TW_JOBS:-$(nproc)}
# Only the prefix goes to standard output, for the caller to read; the rest goes to stderr.
exec 3>&1 1>&2
trap '[ $? -ne 0 ] || echo "$prefix" >&3' EXIT

# One build per folder at a time: two checkouts asking at once wait for each other.
exec 9>"$dir/.lock"
flock 9

# The oldest version of each source package the program is known to build with.
declare -A minimum=([re2]=20220601 [libarchive]=3.6.2 [curl]=7.88.1 [openssl]=3.0.0
                    [zlib]=1:1.2.13)
case "$target" in
  windows) packages=(re2 libarchive) ;;
  *) packages=(re2 libarchive zlib openssl curl) ;;
esac

# The system's own apt sources with their "deb" entries turned into "deb-src", in a list of our
# own: one-line entries from sources.list and *.list, deb822 stanzas from *.sources.
apt=$dir/apt
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/sources.list.d"
rm -f "$apt/sources.list.d/"*
shopt -s nullglob
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >> "$apt/sources.list.d/system.list"
done
for f in /etc/apt/sources.list.d/*.sources; do
  sed 's/^Types:.*/Types: deb-src/' "$f" > "$apt/sources.list.d/$(basename "$f")"
done
shopt -u nullglob
aptopts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt/sources.list.d"
         -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o APT::Sandbox::User=root)

# The newest version of each package, or the one the finished build has when apt cannot be asked.
declare -A version
if apt-get "${aptopts[@]}" update -qq >"$apt/update.log" 2>&1; then
  for p in "${packages[@]}"; do
    # The highest of the versions offered, by dpkg's rules (epochs, "~", revisions).
    v=
    while read -r offered; do
      if [ -z "$v" ] || dpkg --compare-versions "$offered" gt "$v"; then v=$offered; fi
    done < <(apt-cache "${aptopts[@]}" showsrc "$p" 2>/dev/null |
             sed -n "/^Package: $p\$/,/^\$/s/^Version: //p")
    if [ -z "$v" ]; then
      echo "The apt sources offer no source package $p" >&2
      exit 1
    fi
    if ! dpkg --compare-versions "$v" ge "${minimum[$p]}"; then
      echo "Source package $p $v is older than ${minimum[$p]}, the oldest this build knows" >&2
      exit 1
    fi
    version[$p]=$v
  done
else
  old=$(ls -d "$prefix"/.done-* 2>/dev/null | head -n 1 || true)
  if [ -n "$old" ]; then
    echo "apt-get update failed (see $apt/update.log); keeping the libraries in $prefix" >&2
    exit 0
  fi
  cat "$apt/update.log" >&2
  exit 1
fi
key=
for p in "${packages[@]}"; do key+=-${p}_${version[$p]//:/%}; done
stamp=$prefix/.done$key
[ -f "$stamp" ] && exit 0

# A new set of versions: fresh sources and builds.
rm -rf "$prefix" "$dir/src" "$dir"/build-*
src=$dir/src
mkdir -p "$src" "$prefix/lib" "$prefix/include"
wanted=()
for p in "${packages[@]}"; do wanted+=("$p=${version[$p]}"); done
(cd "$src" && apt-get "${aptopts[@]}" source -qq "${wanted[@]}" >/dev/null)
srcdir() {  # srcdir PACKAGE: the unpacked source folder of a package
  local d
  for d in "$src/$1"-*/; do
    [ -d "$d" ] && { echo "${d%/}"; return; }
  done
  echo "no unpacked source of $1 in $src" >&2
  return 1
}

case "$target" in
  windows)
    host=x86_64-w64-mingw32
    toolchain=$root/cmake/mingw-w64.cmake
    ;;
  linux-amd64)
    host=x86_64-linux-gnu
    toolchain=
    ;;
  linux-arm64)
    host=aarch64-linux-gnu
    toolchain=$root/cmake/aarch64-linux-gnu.cmake
    ;;
esac
cmake_common=(-G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_INSTALL_PREFIX=$prefix"
              -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON)
[ -z "$toolchain" ] || cmake_common+=("-DCMAKE_TOOLCHAIN_FILE=$toolchain")
# The other builds name the compiler and its tools by the target's prefix (none on amd64), and
# make position-independent code for the program's PIE.
if [ "$target" != windows ]; then
  cross=
  [ "$target" = linux-amd64 ] || cross=$host-
  cc=${cross}gcc
  export CFLAGS="-O2 -fPIC"
fi

# The source package leaves out RE2's generated tables; Debian's build makes them from the
# unicode-data package, and so do we.
re2src=$(srcdir re2)
[ -f "$re2src/re2/perl_groups.cc" ] || perl "$re2src/re2/make_perl_groups.pl" > "$re2src/re2/perl_groups.cc"
for t in casefold groups; do
  [ -f "$re2src/re2/unicode_$t.cc" ] ||
    (cd "$re2src/re2" && python3 make_unicode_$t.py > unicode_$t.cc)
done
# RE2 builds while the other libraries' configure steps, which run one probe at a time, take
# their turn.
(
  cmake -S "$re2src" -B "$dir/build-re2" "${cmake_common[@]}" -DRE2_BUILD_TESTING=OFF >/dev/null
  cmake --build "$dir/build-re2" -j "$jobs" >/dev/null
  cmake --install "$dir/build-re2" >/dev/null
) > "$dir/re2.log" 2>&1 &
re2=$!

zlib_include=()
if [ "$target" = windows ]; then
  zlib=/usr/x86_64-w64-mingw32/lib/libz.a
else
  zlib=$prefix/lib/libz.a
  zlib_include=("-DZLIB_INCLUDE_DIR=$prefix/include")
  # zlib: the static library only.
  zsrc=$(srcdir zlib)
  (
    cd "$zsrc"
    CHOST=${cross%-} CC=$cc ./configure --static --prefix="$prefix" >/dev/null
    make -j "$jobs" libz.a >/dev/null
    make install >/dev/null
  ) > "$dir/zlib.log" 2>&1 || { cat "$dir/zlib.log"; exit 1; }

  # OpenSSL: the two libraries, TLS only, its algorithms built in (no loadable modules). Its own
  # default certificate places are never used: the program names the system's store itself.
  osrc=$(srcdir openssl)
  case "$target" in
    linux-amd64) oss_target=linux-x86_64 ;;
    linux-arm64) oss_target=linux-aarch64 ;;
  esac
  (
    cd "$osrc"
    CC=gcc ./Configure "$oss_target" --cross-compile-prefix="$cross" --prefix="$prefix" \
      --libdir=lib --openssldir=/etc/ssl no-shared no-module no-tests no-engine no-dso \
      no-comp no-ssl3 no-dtls no-srp no-legacy -fPIC >/dev/null
    make -j "$jobs" build_libs >/dev/null
    make install_dev >/dev/null
  ) > "$dir/openssl.log" 2>&1 || { tail -n 40 "$dir/openssl.log"; exit 1; }

  # libcurl: HTTP and HTTPS (OpenSSL), proxies from the environment, redirects, gzip through
  # zlib; no other protocol and no other library.
  csrc=$(srcdir curl)
  (
    cd "$csrc"
    mkdir -p build-static && cd build-static
    PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig CC=$cc CPPFLAGS="-I$prefix/include" \
      LDFLAGS="-L$prefix/lib" LIBS="-ldl -lpthread" ../configure --host="$host" \
      --prefix="$prefix" --disable-shared --enable-static --with-pic \
      --with-openssl="$prefix" --with-zlib="$prefix" --without-ca-bundle --without-ca-path \
      --without-ca-fallback --without-brotli --without-zstd --without-libpsl --without-libidn2 \
      --without-nghttp2 --without-nghttp3 --without-ngtcp2 --without-libssh2 --without-libssh \
      --without-librtmp --without-libgsasl --without-gssapi --without-winidn \
      --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet \
      --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp --disable-gopher \
      --disable-mqtt --disable-ftp --disable-file --disable-manual --disable-docs \
      --disable-ntlm --disable-ntlm-wb --disable-alt-svc --disable-hsts --disable-cookies \
      --disable-netrc --disable-progress-meter --disable-dependency-tracking >/dev/null
    make -j "$jobs" -C lib >/dev/null
    make -C lib install >/dev/null
    make -C include install >/dev/null
    cp libcurl.pc "$prefix/lib/pkgconfig/"
  ) > "$dir/curl.log" 2>&1 || { tail -n 40 "$dir/curl.log"; exit 1; }
fi

# libarchive: only what the program reads, zip (deflate, through zlib) and gzip-compressed tar.
asrc=$(srcdir libarchive)
cmake -S "$asrc" -B "$dir/build-libarchive" "${cmake_common[@]}" \
  -DENABLE_TEST=OFF -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_UNZIP=OFF \
  -DENABLE_OPENSSL=OFF -DENABLE_CNG=OFF -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF \
  -DENABLE_LIBB2=OFF -DENABLE_LZ4=OFF -DENABLE_LZO=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
  -DENABLE_BZip2=OFF -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_PCREPOSIX=OFF \
  -DENABLE_PCRE2POSIX=OFF -DENABLE_ICONV=OFF -DENABLE_ACL=OFF -DENABLE_XATTR=OFF \
  -DENABLE_ZLIB=ON "-DZLIB_LIBRARY=$zlib" "${zlib_include[@]}" \
  -DZLIB_WINAPI_EXITCODE=1 -DZLIB_WINAPI_EXITCODE__TRYRUN_OUTPUT= > "$dir/libarchive.log" 2>&1 ||
  { tail -n 40 "$dir/libarchive.log"; exit 1; }
# (The Windows zlib probe would run a test program, which a cross build cannot: its answer, "no
# ZLIB_WINAPI", is given above, as it is for mingw's zlib.)
cmake --build "$dir/build-libarchive" -j "$jobs" --target archive_static >> "$dir/libarchive.log" 2>&1 ||
  { tail -n 40 "$dir/libarchive.log"; exit 1; }
wait "$re2" || { tail -n 40 "$dir/re2.log"; echo "building RE2 failed"; exit 1; }
# (libarchive_static.a for Windows, libarchive.a elsewhere)
cp "$(ls "$dir"/build-libarchive/libarchive/lib*.a | head -n 1)" "$prefix/lib/libarchive.a"
cp "$asrc/libarchive/archive.h" "$asrc/libarchive/archive_entry.h" "$prefix/include/"
# The licences travel with the program that links these libraries.
mkdir -p "$prefix/licenses"
for p in "${packages[@]}"; do
  s=$(srcdir "$p")
  for l in LICENSE COPYING; do
    [ -f "$s/$l" ] && cp "$s/$l" "$prefix/licenses/$p" && break
  done
  [ -f "$s/debian/copyright" ] && cp "$s/debian/copyright" "$prefix/licenses/$p.copyright"
done
echo "${packages[*]}" > "$prefix/packages"
touch "$stamp"
