# What the Linux cross toolchain files share: Debian's cross compilers
# (crossbuild-essential-<arch>), their sysroot under /usr/<triple>, and a way
# to run what is built: qemu-user-static for a foreign processor, the
# target's own loader for i386.  Set SIDEFOLD_TRIPLE, SIDEFOLD_DEBIAN_ARCH
# and SIDEFOLD_QEMU (empty for a processor this machine runs) first.
set(CMAKE_SYSTEM_NAME Linux)

set(sysroot "/usr/${SIDEFOLD_TRIPLE}")
find_program(CMAKE_CXX_COMPILER NAMES ${SIDEFOLD_TRIPLE}-g++ REQUIRED)

set(CMAKE_FIND_ROOT_PATH "${sysroot}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Without LD_LIBRARY_PATH the target's loader reads the host's ld.so.cache
# and may load a library built for another machine.
if(SIDEFOLD_QEMU)
  # Tests that qemu itself changes (memory limits, its own messages) know.
  set(SIDEFOLD_EMULATED ON)
  find_program(SIDEFOLD_QEMU_PROGRAM NAMES ${SIDEFOLD_QEMU}-static ${SIDEFOLD_QEMU} REQUIRED)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${SIDEFOLD_QEMU_PROGRAM};-L;${sysroot};-E;LD_LIBRARY_PATH=${sysroot}/lib")
else()
  file(GLOB loader "${sysroot}/lib/ld-linux*.so.*")
  list(GET loader 0 loader)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${loader};--library-path;${sysroot}/lib")
endif()

# The package is for the target's architecture, and says so in its name.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${SIDEFOLD_DEBIAN_ARCH}" CACHE STRING "Debian architecture of the package")
set(CPACK_SYSTEM_NAME "Linux-${SIDEFOLD_DEBIAN_ARCH}" CACHE STRING "System named in the tarball's name")
