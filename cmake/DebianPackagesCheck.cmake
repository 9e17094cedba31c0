# Read by cpack before it packages (CPACK_PROJECT_CONFIG_FILE): it stops on a
# build folder whose files would not make Debian's packages.
if(NOT CPACK_MORVANE_SHARED)
  message(FATAL_ERROR "The Debian packages hold the shared and the static library: "
    "configure with -DBUILD_SHARED_LIBS=ON (see the README's Debian packages command).")
endif()
if(NOT CPACK_MORVANE_INSTALL_PREFIX STREQUAL "/usr")
  # GNUInstallDirs picks Debian's multiarch library folder
  # (lib/x86_64-linux-gnu) for the prefix /usr alone.
  message(FATAL_ERROR "The Debian packages install under /usr: configure with "
    "-DCMAKE_INSTALL_PREFIX=/usr (this build has ${CPACK_MORVANE_INSTALL_PREFIX}).")
endif()
if(NOT CPACK_MORVANE_CHANGELOG_VERSION STREQUAL CPACK_MORVANE_VERSION)
  message(FATAL_ERROR "cmake/debian/changelog's newest entry is for "
    "${CPACK_MORVANE_CHANGELOG_VERSION}, the packages are ${CPACK_MORVANE_VERSION}: "
    "add an entry for this version.")
endif()
