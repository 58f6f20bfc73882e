# The Debian packages, made by cpack's DEB generator beside the platform's
# .tar.gz (cmake --workflow --preset package):
#
#   nubora-vellix       /usr/bin/nubora-vellix, its skill document, the
#                       systemd template unit and an example environment file
#   nubora-vellix-lite  /usr/bin/vellix-lite, the stand-in document tool
#
# Their files are install components of their own (debian, debian-lite),
# laid out as Debian lays out a package and never installed by a plain
# `cmake --install`, which keeps the platform's layout.
set(nv_packaging ${PROJECT_SOURCE_DIR}/packaging)

# Debian wants each package's changelog compressed with gzip.
set(nv_changelog_gz ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz)
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/packaging)
file(ARCHIVE_CREATE OUTPUT ${nv_changelog_gz} PATHS ${nv_packaging}/changelog
     FORMAT raw COMPRESSION GZip COMPRESSION_LEVEL 9)

foreach(component debian debian-lite)
  if(component STREQUAL debian)
    set(package nubora-vellix)
  else()
    set(package nubora-vellix-lite)
  endif()
  install(FILES ${nv_packaging}/copyright ${nv_changelog_gz}
          DESTINATION /usr/share/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

install(TARGETS nubora-vellix RUNTIME DESTINATION /usr/bin COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES skill/SKILL.md DESTINATION /usr/share/nubora-vellix COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${nv_packaging}/nubora-vellix.env.example DESTINATION /usr/share/nubora-vellix
        RENAME example.env COMPONENT debian EXCLUDE_FROM_ALL)
# The unit's documentation.
install(FILES README.md DESTINATION /usr/share/doc/nubora-vellix COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${nv_packaging}/nubora-vellix@.service
        DESTINATION /lib/systemd/system COMPONENT debian EXCLUDE_FROM_ALL)
install(TARGETS vellix-lite RUNTIME DESTINATION /usr/bin COMPONENT debian-lite EXCLUDE_FROM_ALL)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "nubora-vellix developers <developers@nubora-vellix.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Depends from what the binaries link (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DEBIAN_PACKAGE_NAME nubora-vellix)
set(CPACK_DEBIAN_DEBIAN_PACKAGE_SUGGESTS nubora-vellix-lite)
set(CPACK_COMPONENT_DEBIAN_DESCRIPTION
    "vellix document tool behind HTTP, for agents on a home server
nubora-vellix puts the vellix document tool behind HTTP for agents on a
home server: a small JSON API, an MCP endpoint relayed to one long-lived
vellix mcp child, a skill document and a landing page. Every path a client
names stays inside the home root. The package holds the service, its skill
document, a systemd template unit (nubora-vellix@USER) and an example of
its environment file.")
set(CPACK_DEBIAN_DEBIAN-LITE_PACKAGE_NAME nubora-vellix-lite)
set(CPACK_COMPONENT_DEBIAN-LITE_DESCRIPTION
    "stand-in for the vellix document tool, for demos
vellix-lite implements just enough of the vellix tool's commands to
create, edit, view and validate small Office Open XML documents, so that
nubora-vellix can be tried where the platform's tool is not installed.")
# Per generator: the .tar.gz keeps the platform's layout, the DEB generator
# makes one package of each component above.
set(CPACK_PROJECT_CONFIG_FILE ${nv_packaging}/cpack_generators.cmake)
