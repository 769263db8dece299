# The manual page and the documents that go with the tool, and the packages
# that `cpack` makes in the build folder: a Debian package and a tarball.

set(SIDEFOLD_PACKAGE_CONTACT "sidefold developers <sidefold-developers@example.org>"
    CACHE STRING "Maintainer named in packages")

# The changelog and copyright file in Debian's formats, from CHANGELOG.md and
# LICENSE; the manual page and the changelog compressed as Debian wants them
# (gzip -9n: no name or time in the header, so builds are reproducible).
set(docs "${PROJECT_BINARY_DIR}/doc")
add_custom_command(
  OUTPUT "${docs}/changelog" "${docs}/copyright"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${docs}"
  COMMAND "${CMAKE_COMMAND}" "-DSOURCE=${PROJECT_SOURCE_DIR}" "-DOUTPUT=${docs}" -DPACKAGE=sidefold
          "-DMAINTAINER=${SIDEFOLD_PACKAGE_CONTACT}" -P "${PROJECT_SOURCE_DIR}/cmake/debian_docs.cmake"
  DEPENDS "${PROJECT_SOURCE_DIR}/CHANGELOG.md" "${PROJECT_SOURCE_DIR}/LICENSE"
          "${PROJECT_SOURCE_DIR}/cmake/debian_docs.cmake"
  COMMENT "Making the changelog and copyright file"
  VERBATIM)
set(manual "${PROJECT_SOURCE_DIR}/doc/sidefold.1")
set(changelog "${docs}/changelog")
find_program(SIDEFOLD_GZIP gzip)
if(SIDEFOLD_GZIP)
  add_custom_command(
    OUTPUT "${docs}/sidefold.1.gz" "${docs}/changelog.gz"
    COMMAND "${CMAKE_COMMAND}" -E copy "${manual}" "${docs}/sidefold.1"
    COMMAND "${SIDEFOLD_GZIP}" -9n -f "${docs}/sidefold.1"
    COMMAND "${SIDEFOLD_GZIP}" -9n -f -k "${docs}/changelog"
    DEPENDS "${manual}" "${docs}/changelog"
    COMMENT "Compressing the manual page and the changelog"
    VERBATIM)
  set(manual "${docs}/sidefold.1.gz")
  set(changelog "${docs}/changelog.gz")
endif()
# The page of sidefold-all, compressed the same way.
set(batch_manual "${PROJECT_SOURCE_DIR}/doc/sidefold-all.1")
if(SIDEFOLD_GZIP)
  add_custom_command(
    OUTPUT "${docs}/sidefold-all.1.gz"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${docs}"
    COMMAND "${CMAKE_COMMAND}" -E copy "${batch_manual}" "${docs}/sidefold-all.1"
    COMMAND "${SIDEFOLD_GZIP}" -9n -f "${docs}/sidefold-all.1"
    DEPENDS "${batch_manual}"
    COMMENT "Compressing the manual page of sidefold-all"
    VERBATIM)
  set(batch_manual "${docs}/sidefold-all.1.gz")
endif()
add_custom_target(package_docs ALL DEPENDS "${manual}" "${batch_manual}" "${changelog}" "${docs}/copyright")

install(FILES "${manual}" "${batch_manual}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT common)
install(FILES "${changelog}" "${docs}/copyright" DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT common)
# The documents that the manual page names, beside the changelog.
install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/doc/safety.md"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT common)
# The browser page, for whoever never opens a console: taken where it has
# been built by the time of the install or of cpack, left out otherwise.
set(SIDEFOLD_WEB_PAGE "${PROJECT_SOURCE_DIR}/build-web/sidefold.html"
    CACHE FILEPATH "The browser page that installs and packages carry, where it exists")
install(FILES "${SIDEFOLD_WEB_PAGE}" DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT common OPTIONAL)
# The tarball carries the README at its top, which says how `man` finds the
# page there; an install and the Debian package leave it out.
install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION . COMPONENT tarball EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_NAME sidefold)
set(CPACK_PACKAGE_VENDOR "the sidefold developers")
set(CPACK_PACKAGE_CONTACT "${SIDEFOLD_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "convert D88 disk images with sides one after the other (SEQTRK) to double-sided")
# Debian's description lines are at most 80 columns.
set(CPACK_PACKAGE_DESCRIPTION
    "sidefold turns a D88 floppy-disk image whose header says single-sided
double-track media (code 0x40) and whose track table lists the sides one after
the other (SEQTRK: every track of side 0, then an empty side 1) into a
standard double-sided image (code 0x10) with the table interleaved. Nothing
else in the image changes. sidefold-all checks and converts a whole
collection of images in one run.")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_GENERATOR "DEB;TGZ")
set(CPACK_STRIP_FILES ON)
# Each package takes its own build of the tool: the tarball the static one,
# the Debian package the one linked as Debian links (cmake/cpack_options.cmake).
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/cmake/cpack_options.cmake")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The tarball is named for its machine, as the Debian package is
# (cmake/linux-cross.cmake names the others).
if(NOT CPACK_SYSTEM_NAME AND CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  set(CPACK_SYSTEM_NAME "Linux-amd64")
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
