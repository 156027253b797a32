#!/usr/bin/env bash
# Makes the release packages into dist/, all named after the one CMake project version:
#   dist/tarnwick_<version>_amd64.deb     the portable Linux build in build-linux-amd64/
#   dist/tarnwick_<version>_arm64.deb     the same, cross-built for arm64, in build-linux-arm64/
#   dist/Tarnwick-<version>-win64.zip     the Windows cross build in build-win/
#   dist/SHA256SUMS                       their checksums, as `sha256sum -c SHA256SUMS` reads them
# The programs link every library but glibc (Linux) statically; scripts/static-libs.sh builds
# them once per machine from Debian's sources, into TW_DEPS_CACHE. Installs what it needs
# (scripts/deps.sh) and reuses the builds that exist, so it builds only what changed; it runs
# no program it builds. TW_JOBS caps the parallel jobs (default: one per core).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${TW_JOBS:-$(nproc)}
export TW_JOBS=$jobs
scripts/deps.sh package
scripts/deps.sh windows
version=$(sed -n 's/^project(tarnwick VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

# The Linux programs, each with the fake Arduino CLI the package check runs them with.
for arch in amd64 arm64; do
  prefix=$(scripts/static-libs.sh "linux-$arch")
  toolchain=()
  [ "$arch" = amd64 ] || toolchain=(-DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake)
  cmake -S . -B "build-linux-$arch" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TESTS=OFF \
    "-DTARNWICK_STATIC_DEPS=$prefix" "${toolchain[@]}" >/dev/null
  cmake --build "build-linux-$arch" -j "$jobs" --target tarnwick fake_arduino_cli
done

win_deps=$(scripts/static-libs.sh windows)
cmake -S . -B build-win -G Ninja -DCMAKE_BUILD_TYPE=Release --no-warn-unused-cli \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake "-DTW_WIN_DEPS=$win_deps" >/dev/null
cmake --build build-win -j "$jobs" --target tarnwick

made=(tarnwick_${version}_amd64.deb tarnwick_${version}_arm64.deb Tarnwick-${version}-win64.zip)
mkdir -p dist
rm -f dist/tarnwick_*.deb dist/Tarnwick-*-win64.zip dist/SHA256SUMS
for b in build-linux-amd64 build-linux-arm64 build-win; do
  rm -rf "$b/packages"
  (cd "$b" && cpack >/dev/null)
done
cp "build-linux-amd64/packages/${made[0]}" "build-linux-arm64/packages/${made[1]}" \
  "build-win/packages/${made[2]}" dist/
(cd dist && sha256sum "${made[@]}" > SHA256SUMS)
ls -l dist
