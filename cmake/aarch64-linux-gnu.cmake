# Linux on arm64, with the distribution's cross compiler (Debian:
# g++-aarch64-linux-gnu). The tests run under qemu-user (Debian:
# qemu-user-static), which finds the arm64 C library under the sysroot:
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#   ctest --test-dir build-arm64 -R ...
# Libraries and packages (googletest) are searched for only under the sysroot
# and CMAKE_FIND_ROOT_PATH, never among the build machine's own.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(WENDREL_CROSS_SYSROOT /usr/aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L ${WENDREL_CROSS_SYSROOT})

list(APPEND CMAKE_FIND_ROOT_PATH ${WENDREL_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
