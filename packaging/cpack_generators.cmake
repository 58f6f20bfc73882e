# Read by cpack once per generator.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL debian debian-lite)
  set(CPACK_STRIP_FILES ON)
  # The components' destinations are absolute already.
  set(CPACK_PACKAGING_INSTALL_PREFIX /)
endif()
