# SPDX-License-Identifier: MIT
# Installation: `cmake --install <build> [--prefix <dir>]` lays out the tool the
# way a Unix system expects it, and exports libutil.a as the CMake package
# client_util, so that another project can write
#
#   find_package(client_util 1.0 CONFIG REQUIRED)
#   target_link_libraries(app PRIVATE client_util::util)
#
# and include <util/util.h> and <util/date.h>.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(CLIENT_UTIL_PACKAGE client_util)
set(CLIENT_UTIL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/${CLIENT_UTIL_PACKAGE})

# A library compiled with the sanitizers cannot be linked without their
# runtimes; the installed target says so, so that a consumer's plain link works.
# The build tree keeps its own flags (the root adds them for every target).
if(CLIENT_SANITIZE)
  target_link_options(util INTERFACE
    $<INSTALL_INTERFACE:-fsanitize=address,undefined>)
endif()

install(TARGETS client
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(TARGETS util
  EXPORT client_util_targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(FILES
  ${PROJECT_SOURCE_DIR}/util/util.h
  ${PROJECT_SOURCE_DIR}/util/date.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/util)

install(EXPORT client_util_targets
  NAMESPACE client_util::
  FILE client_util-targets.cmake
  DESTINATION ${CLIENT_UTIL_CMAKE_DIR})

configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/client_util-config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/client_util-config.cmake
  INSTALL_DESTINATION ${CLIENT_UTIL_CMAKE_DIR})

# The routines keep their names and texts within a major version.
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/client_util-config-version.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)

install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/client_util-config.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/client_util-config-version.cmake
  DESTINATION ${CLIENT_UTIL_CMAKE_DIR})

install(FILES ${PROJECT_SOURCE_DIR}/doc/client.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# bash-completion loads completions/<command> on demand, so the file takes the
# command's name.
install(FILES ${PROJECT_SOURCE_DIR}/completion/client.bash
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
  RENAME client)
