# Cross-compiles for 32-bit x86.
#   cmake -S . -B build-i386 -DCMAKE_TOOLCHAIN_FILE=cmake/i686-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR i686)
set(SIDEFOLD_TRIPLE i686-linux-gnu)
set(SIDEFOLD_DEBIAN_ARCH i386)
set(SIDEFOLD_QEMU "")
include("${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake")
