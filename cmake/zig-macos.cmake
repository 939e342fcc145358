# Cross-compiling for macOS from another system with zig's clang, which
# carries the macOS C library headers and a Mach-O linker of its own. Included
# by x86_64-macos.cmake and aarch64-macos.cmake, which set WENDREL_ZIG_TARGET
# and CMAKE_SYSTEM_PROCESSOR first.
#
# The zig program is taken from the ZIG variable (-DZIG=...), else from the ZIG
# environment variable, else from the search path. .ci/run installs a pinned
# zig 0.11.0 and checks its SHA-256 against cmake/zig-0.11.0.sha256 first.
#
# Libraries and packages (googletest) are searched for only under
# CMAKE_FIND_ROOT_PATH, never among the build machine's own.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_OSX_SYSROOT "" CACHE PATH "zig brings the macOS headers itself")

if(NOT ZIG AND DEFINED ENV{ZIG})
  set(ZIG "$ENV{ZIG}")
endif()
if(NOT ZIG)
  find_program(ZIG zig)
endif()
if(NOT ZIG)
  message(FATAL_ERROR "zig was not found: pass -DZIG=/path/to/zig")
endif()
# try_compile projects read this file again: hand them the same zig.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZIG WENDREL_ZIG_TARGET)

# A compiler given as a list of two runs as its first item with the second
# as its first arguments: `zig cc -target ...`.
set(CMAKE_C_COMPILER "${ZIG}" "cc -target ${WENDREL_ZIG_TARGET}")
set(CMAKE_CXX_COMPILER "${ZIG}" "c++ -target ${WENDREL_ZIG_TARGET}")

# CMake asks a new compiler for its implicit libraries with the linker option
# -v, which zig refuses; that check fails harmlessly, but leaves the size of a
# pointer unknown, which GNUInstallDirs asks for. Both targets are 64-bit.
set(CMAKE_SIZEOF_VOID_P 8)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
