# Cross-compiles for 64-bit ARM (Raspberry Pi 3, 4 and 5 with a 64-bit system).
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(SIDEFOLD_TRIPLE aarch64-linux-gnu)
set(SIDEFOLD_DEBIAN_ARCH arm64)
set(SIDEFOLD_QEMU "qemu-aarch64")
include("${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake")
