# macOS on Intel processors, with zig's clang (see zig-macos.cmake):
#   cmake -S . -B build-macos -DCMAKE_TOOLCHAIN_FILE=cmake/x86_64-macos.cmake -DZIG=/path/to/zig
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(WENDREL_ZIG_TARGET x86_64-macos)
include(${CMAKE_CURRENT_LIST_DIR}/zig-macos.cmake)
