# SPDX-License-Identifier: MIT
# The Debian packages, made by `cpack -G DEB` in a tree configured with the
# prefix /usr (the package preset): one of the library, for building and
# running hosts against it, and one of the programs with the data sheets.
# scripts/release.sh drives it.

if(NOT TARGET velk_man_pages)
  message(FATAL_ERROR "The programs' package carries their manual pages, which help2man makes: install help2man")
endif()

set(CPACK_PACKAGE_NAME velkcanopen)
set(CPACK_PACKAGE_VENDOR "The VelkCANopen developers")
set(CPACK_PACKAGE_CONTACT "The VelkCANopen developers <velkcanopen@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CANopen networks through an Ethernet-to-CAN bridge")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL library programs)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# Depends on what the files were linked against, as dpkg-shlibdeps finds it,
# and says which package gives libvelkcanopen.so.0 to the programs' package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# The programs' libvelkcanopen.so.0 is the one built here; the dependency on
# its package comes from the component's own.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src)

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME velkcanopen)
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION
    "The VelkCANopen library, libvelkcanopen.so.0, with its header, CMake package and pkg-config file.")
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME velkcanopen-tools)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION electronics)
set(CPACK_COMPONENT_PROGRAMS_DEPENDS library)
set(CPACK_COMPONENT_PROGRAMS_DESCRIPTION
    "velkcan, velkbridge (a simulated bridge) and velkgate (bridges on MQTT and in the browser), with sample data sheets.")

include(CPack)

# Debian's place for the terms: ours for the library; for the programs also
# those of what they have compiled in (CLI11 and JSON for Modern C++, and
# uPlot in velkgate's page), taken at build time from the build machine's
# copies of them.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/velkcanopen RENAME copyright
        COMPONENT library)
set(velk_terms_parts "VelkCANopen=${PROJECT_SOURCE_DIR}/LICENSE" "CLI11=/usr/share/doc/libcli11-dev/copyright"
                     "JSON for Modern C++=/usr/share/doc/nlohmann-json3-dev/copyright")
set(velk_terms_depends ${PROJECT_SOURCE_DIR}/LICENSE)
if(TARGET velkgate AND VELK_WEB_NODE_MODULES)
  list(APPEND velk_terms_parts "uPlot=${VELK_WEB_NODE_MODULES}/uplot/LICENSE")
  list(APPEND velk_terms_depends ${VELK_WEB_NODE_MODULES}/.package-lock.json)
endif()
string(REPLACE ";" "|" velk_terms_arg "${velk_terms_parts}")
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/terms/programs
  COMMAND ${CMAKE_COMMAND} "-DPARTS=${velk_terms_arg}" -DOUTPUT=${PROJECT_BINARY_DIR}/terms/programs -P
          ${PROJECT_SOURCE_DIR}/cmake/terms.cmake
  DEPENDS ${velk_terms_depends} ${PROJECT_SOURCE_DIR}/cmake/terms.cmake
  COMMENT "Gathering the programs' terms"
  VERBATIM)
add_custom_target(velk_terms ALL DEPENDS ${PROJECT_BINARY_DIR}/terms/programs)
install(FILES ${PROJECT_BINARY_DIR}/terms/programs DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/velkcanopen-tools
        RENAME copyright COMPONENT programs)

# The documentation beside the terms: the library's pages in its package,
# the programs' pages in theirs.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/library.md
              ${PROJECT_SOURCE_DIR}/docs/windows.md ${PROJECT_SOURCE_DIR}/docs/python.md
              ${PROJECT_SOURCE_DIR}/docs/architecture.md ${PROJECT_SOURCE_DIR}/docs/performance.md
              ${PROJECT_SOURCE_DIR}/docs/releases.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/velkcanopen COMPONENT library)
install(FILES ${PROJECT_SOURCE_DIR}/docs/velkcan.md ${PROJECT_SOURCE_DIR}/docs/velkbridge.md
              ${PROJECT_SOURCE_DIR}/docs/velkgate.md ${PROJECT_SOURCE_DIR}/docs/data-sheets.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/velkcanopen-tools COMPONENT programs)
