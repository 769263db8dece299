# Cross-compiles for 32-bit ARM with hardware floating point (Raspberry Pi OS 32-bit).
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(SIDEFOLD_TRIPLE arm-linux-gnueabihf)
set(SIDEFOLD_DEBIAN_ARCH armhf)
set(SIDEFOLD_QEMU "qemu-arm")
include("${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake")
