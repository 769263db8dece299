# Read by cpack once for each package it makes: which build of the tool goes
# into which package.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL dynamic common)
else()
  set(CPACK_COMPONENTS_ALL static common)
endif()
