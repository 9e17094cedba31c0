# Debian packages of the kit, made by `cpack` in a shared build's folder
# (see the README's "Debian packages" command):
#   libmorvane0     the shared library and its SONAME link
#   libmorvane-dev  the headers, the unversioned link, the static library,
#                   the CMake package and the pkg-config files
# Their version is the project's with a Debian revision (0.1.0-1). The
# Debian files themselves (copyright, changelog, lintian overrides) are in
# cmake/debian and installed only into the packages.

set(MORVANE_DEB_REVISION 1 CACHE STRING "Debian revision of the packages' version")
set(MORVANE_DEB_VERSION ${PROJECT_VERSION}-${MORVANE_DEB_REVISION})
set(MORVANE_DEB_DIR ${CMAKE_CURRENT_LIST_DIR}/debian)
set(MORVANE_DEB_RUNTIME libmorvane${PROJECT_VERSION_MAJOR})
set(MORVANE_DEB_DEV libmorvane-dev)

# The changelog's newest entry must name the packages' version.
file(STRINGS ${MORVANE_DEB_DIR}/changelog MORVANE_DEB_CHANGELOG_TOP LIMIT_COUNT 1)
string(REGEX MATCH "\\(([^)]*)\\)" _ "${MORVANE_DEB_CHANGELOG_TOP}")
set(MORVANE_DEB_CHANGELOG_VERSION "${CMAKE_MATCH_1}")
# Compressed as Debian's tools do it: no file name or time stamp inside.
execute_process(COMMAND gzip -9nc ${MORVANE_DEB_DIR}/changelog
  OUTPUT_FILE ${CMAKE_BINARY_DIR}/changelog.Debian.gz COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${MORVANE_DEB_DIR}/changelog)

# The Debian files go into the packages alone: a plain `cmake --install`
# leaves them out (EXCLUDE_FROM_ALL), a component's install (cpack) takes them.
foreach(component runtime dev)
  if(component STREQUAL "runtime")
    set(package ${MORVANE_DEB_RUNTIME})
  else()
    set(package ${MORVANE_DEB_DEV})
  endif()
  install(FILES ${MORVANE_DEB_DIR}/copyright ${CMAKE_BINARY_DIR}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
  install(FILES ${MORVANE_DEB_DIR}/${package}.lintian-overrides RENAME ${package}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morvane)
set(CPACK_PACKAGE_VENDOR "Morvane")
set(CPACK_PACKAGE_CONTACT "Morvane developers <dev@morvane.example.com>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_PACKAGE_SOURCE morvane)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${MORVANE_DEB_REVISION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Each package's description below starts with its own synopsis; CPack would
# put the project's description before it as a second one.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")

# libmorvane0: Depends from dpkg-shlibdeps (the libraries the kit links, with
# their versions); an shlibs file for the packages built against it; the
# ldconfig trigger. CPack would write maintainer scripts that call ldconfig
# themselves unless the package brings its own: they do nothing.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${MORVANE_DEB_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${MORVANE_DEB_DIR}/triggers ${MORVANE_DEB_DIR}/postinst ${MORVANE_DEB_DIR}/postrm)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Extended descriptions: CPack indents each line by one space itself.
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "card and PIX payments on a pinpad - shared library
Morvane is a C++20 kit that a merchant's host application links in to take
card and PIX payments on a pinpad. It keeps a framed serial link to the
pinpad and a TLS WebSocket session to the payment provider's server, and
confirms or reverts finished card sales over HTTPS.
.
This package holds the shared library.")

# libmorvane-dev: the shared library of the same version, nlohmann/json
# (the headers include it) and the development packages of the libraries
# the static library links (their unversioned .so links).
set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${MORVANE_DEB_DEV})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "${MORVANE_DEB_RUNTIME} (= ${MORVANE_DEB_VERSION}), nlohmann-json3-dev (>= 3), libssl-dev (>= 3), libicu-dev, libplist-dev, libcairo2-dev, libsystemd-dev, libudev-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION "card and PIX payments on a pinpad - development files
Morvane is a C++20 kit that a merchant's host application links in to take
card and PIX payments on a pinpad. It keeps a framed serial link to the
pinpad and a TLS WebSocket session to the payment provider's server, and
confirms or reverts finished card sales over HTTPS.
.
This package holds the headers, the static library, the CMake package
(find_package(morvane)) and the pkg-config files (morvane, morvane-static).")

# cpack refuses a build that would make wrong packages (see the file).
set(CPACK_MORVANE_SHARED ${BUILD_SHARED_LIBS})
set(CPACK_MORVANE_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_MORVANE_VERSION ${MORVANE_DEB_VERSION})
set(CPACK_MORVANE_CHANGELOG_VERSION ${MORVANE_DEB_CHANGELOG_VERSION})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/DebianPackagesCheck.cmake)
include(CPack)
