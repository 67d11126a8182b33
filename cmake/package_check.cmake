# SPDX-License-Identifier: MIT
# Read by cpack before it builds a package (CPACK_PROJECT_CONFIG_FILE).
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_CLIENT_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "Debian packages install under /usr, but this build was configured "
    "for ${CPACK_CLIENT_INSTALL_PREFIX}: configure it with -DCMAKE_INSTALL_PREFIX=/usr "
    "(scripts/package does)")
endif()
