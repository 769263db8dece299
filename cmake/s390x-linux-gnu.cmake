# Cross-compiles for IBM Z, big-endian: shows that nothing depends on the host's byte order.
#   cmake -S . -B build-s390x -DCMAKE_TOOLCHAIN_FILE=cmake/s390x-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(SIDEFOLD_TRIPLE s390x-linux-gnu)
set(SIDEFOLD_DEBIAN_ARCH s390x)
set(SIDEFOLD_QEMU "qemu-s390x")
include("${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake")
