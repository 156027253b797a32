#!/usr/bin/env bash
# Makes the release packages into dist/, both named after the CMake project version:
#   dist/tarnwick_<version>_amd64.deb     from the Linux Release build in build/
#   dist/Tarnwick-<version>-win64.zip     from the Windows cross build in build-win/
# Installs what it needs (scripts/deps.sh), and reuses both builds when they exist (./test leaves
# them), so it builds only what changed. The first Windows build fetches Debian's sources of RE2
# and libarchive (scripts/windows-libs.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
scripts/deps.sh package
scripts/deps.sh windows
scripts/windows-libs.sh build-win/deps

# A build/ that ./test made keeps its tests; a new one builds only the program.
tests=()
[ -f build/CMakeCache.txt ] || tests=(-DTARNWICK_TESTS=OFF)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release "${tests[@]}" >/dev/null
cmake --build build -j "$jobs" --target tarnwick
cmake -S . -B build-win -G Ninja -DCMAKE_BUILD_TYPE=Release --no-warn-unused-cli \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake >/dev/null
cmake --build build-win -j "$jobs" --target tarnwick

rm -rf build/packages build-win/packages
(cd build && cpack)
(cd build-win && cpack)
mkdir -p dist
rm -f dist/tarnwick_*_amd64.deb dist/Tarnwick-*-win64.zip
cp build/packages/tarnwick_*_amd64.deb build-win/packages/Tarnwick-*-win64.zip dist/
ls -l dist
