# Cross-compiles for 64-bit ARM Linux (arm64: a Raspberry Pi with a 64-bit system, for one) with
# Debian's aarch64 cross compiler and cross glibc (g++-aarch64-linux-gnu, libc6-dev-arm64-cross).
#   cmake -S . -B build-linux-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TW_CROSS aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${TW_CROSS}-gcc)
set(CMAKE_CXX_COMPILER ${TW_CROSS}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${TW_CROSS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
