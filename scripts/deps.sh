#!/usr/bin/env bash
# Installs the Debian packages a purpose needs, only those missing: "build" for the program,
# "test" for the tests as well, "bench" for the tests and the benchmarks, "real" for the tests
# with the real AVR toolchain and a simulated Uno (tests/real), "demo" for the program with
# that toolchain (./run demo), "package" for the release packages and their check (CPack's .deb
# takes Depends from dpkg-shlibdeps; lintian; the portable and arm64 builds and their test on
# Debian root folders and under qemu-user), "windows" for the Windows cross build and its Wine
# smoke suite (scripts/static-libs.sh builds RE2 and libarchive from Debian's source packages,
# with perl and unicode-data for RE2's tables). Uses sudo when not run as root.
set -euo pipefail
purpose=${1:-build}
pkgs=(g++ cmake ninja-build pkg-config libboost1.81-dev libboost-json1.81-dev libre2-dev
      libcurl4-openssl-dev libarchive-dev ca-certificates)
if [ "$purpose" = test ] || [ "$purpose" = bench ]; then
  pkgs+=(libgtest-dev libgmock-dev openssl python3 procps clang-format git)
fi
if [ "$purpose" = test ]; then
  # The libFuzzer targets (tests/fuzz) build with clang and its fuzzer runtime.
  pkgs+=(clang-14 libfuzzer-14-dev)
fi
if [ "$purpose" = test ]; then
  pkgs+=(chromium)
  # The browser tests run under Node.js; a machine that already has node and npm keeps them.
  command -v npm >/dev/null 2>&1 || pkgs+=(nodejs npm)
fi
if [ "$purpose" = package ]; then
  # The portable Linux builds: scripts/static-libs.sh fetches Debian's sources (dpkg-dev) and
  # builds zlib, OpenSSL, libcurl, RE2 (perl, unicode-data) and libarchive, for arm64 with the
  # aarch64 cross compiler and cross glibc. tests/package/systems.py makes Debian root folders
  # (debootstrap) and runs the arm64 program under qemu-user, in namespaces (unshare, ip).
  # hardening-check (devscripts) and objdump (binutils) look at the packaged program.
  pkgs+=(dpkg-dev lintian python3 gcc make perl unicode-data xz-utils binutils devscripts
         g++-aarch64-linux-gnu libc6-dev-arm64-cross debootstrap debian-archive-keyring
         qemu-user-static util-linux iproute2)
fi
if [ "$purpose" = bench ]; then
  pkgs+=(libbenchmark-dev wrk nginx)
fi
if [ "$purpose" = windows ]; then
  # Wine's TLS layer loads GnuTLS at run time; the installer check makes its own test CA
  # (openssl) and shows it to Wine in a private mount namespace (unshare, mount).
  pkgs+=(g++-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev wine wine64 libgnutls30
         dpkg-dev perl python3 unicode-data xz-utils procps openssl util-linux mount)
fi
# Installed without the packages they only recommend (the Arduino IDE and Java among them).
bare=()
if [ "$purpose" = real ]; then
  pkgs+=(libgtest-dev libgmock-dev procps)
fi
if [ "$purpose" = real ] || [ "$purpose" = demo ] || [ "$purpose" = bench ]; then
  # Compiler, C library and core for the Uno, arduino-builder (with arduino-ctags), avrdude,
  # libsimavr for the simulated board, and gcc and make for the board and its bootloader.
  bare+=(gcc-avr avr-libc binutils-avr arduino-core-avr arduino-builder avrdude libsimavr-dev
         libsimavr2 libsimavrparts1 gcc make)
fi
missing() {  # missing packages...: prints those not installed
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}
mapfile -t missing < <(missing "${pkgs[@]}")
mapfile -t missing_bare < <(missing "${bare[@]+"${bare[@]}"}")
if [ ${#missing[@]} -gt 0 ] || [ ${#missing_bare[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "Installing: ${missing[*]} ${missing_bare[*]}"
  $sudo apt-get update -qq
  if [ ${#missing[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
  fi
  if [ ${#missing_bare[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
      "${missing_bare[@]}"
  fi
fi
