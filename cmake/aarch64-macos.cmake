# macOS on Apple processors (arm64), with zig's clang (see zig-macos.cmake):
#   cmake -S . -B build-macos -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-macos.cmake -DZIG=/path/to/zig
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(WENDREL_ZIG_TARGET aarch64-macos)
include(${CMAKE_CURRENT_LIST_DIR}/zig-macos.cmake)
