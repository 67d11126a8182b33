# SPDX-License-Identifier: MIT
# Installs the build tree into a fresh prefix, checks what lands there, runs
# the installed program, and builds and runs a small outside project against
# the installed CMake package, as another team would use it. The prefix stays
# for pkg_config_consumer.cmake.
#
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DCONSUMER_SOURCE=... -DSOURCE_DIR=...
#         -DGENERATOR=... -DCXX_COMPILER=... -DBINDIR=... -DLIBDIR=...
#         -DINCLUDEDIR=... -DMANDIR=... -DDATAROOTDIR=... -DCLIENT_NAME=...
#         -DLIBRARY_NAME=... -P check_install.cmake
cmake_minimum_required(VERSION 3.20)
include(${CMAKE_CURRENT_LIST_DIR}/run_consumer.cmake)

set(prefix "${WORK_DIR}/prefix")
set(consumer_build "${WORK_DIR}/consumer-build")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

function(run_step what)
  execute_process(COMMAND ${ARGN}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 240)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}")
  endif()
endfunction()

run_step("cmake --install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")

set(package_dir "${prefix}/${LIBDIR}/cmake/client_util")
set(expected
  "${BINDIR}/${CLIENT_NAME}"
  "${LIBDIR}/${LIBRARY_NAME}"
  "${INCLUDEDIR}/client_util/util/util.h"
  "${INCLUDEDIR}/client_util/util/date.h"
  "${LIBDIR}/cmake/client_util/client_util-config.cmake"
  "${LIBDIR}/cmake/client_util/client_util-config-version.cmake"
  "${LIBDIR}/cmake/client_util/client_util-targets.cmake"
  "${LIBDIR}/pkgconfig/client_util.pc"
  "${MANDIR}/man1/client.1.gz"
  "${DATAROOTDIR}/bash-completion/completions/client"
  "${DATAROOTDIR}/doc/client/copyright"
  "${DATAROOTDIR}/doc/client/changelog.gz"
  "${DATAROOTDIR}/doc/client-dev/copyright"
  "${DATAROOTDIR}/doc/client-dev/changelog.gz")
set(missing "")
foreach(path IN LISTS expected)
  if(NOT EXISTS "${prefix}/${path}" OR IS_DIRECTORY "${prefix}/${path}")
    string(APPEND missing "  ${path}\n")
  endif()
endforeach()
if(NOT missing STREQUAL "")
  file(GLOB_RECURSE installed RELATIVE "${prefix}" "${prefix}/*")
  string(REPLACE ";" "\n  " installed "${installed}")
  message(FATAL_ERROR "not installed:\n${missing}installed:\n  ${installed}")
endif()

# Installed under /usr, a file must not take the place of another package's:
# every path names this project below the standard directories (libutil.a
# would be the C library's, include/util anyone's).
file(GLOB_RECURSE installed RELATIVE "${prefix}" "${prefix}/*")
set(general "")
foreach(path IN LISTS installed)
  if(NOT path MATCHES "(^|/)(lib)?client[^/]*(/|$)")
    string(APPEND general "  ${path}\n")
  endif()
endforeach()
if(NOT general STREQUAL "")
  message(FATAL_ERROR "installed under names that are not this project's own:\n${general}")
endif()

# An installed package that points back into the source or build tree works
# here and nowhere else.
file(GLOB package_files "${package_dir}/*.cmake")
foreach(file IN LISTS package_files)
  file(READ "${file}" text)
  foreach(tree IN ITEMS "${SOURCE_DIR}" "${BUILD_DIR}")
    string(FIND "${text}" "${tree}" at)
    if(at GREATER_EQUAL 0)
      message(FATAL_ERROR "${file} refers to ${tree}:\n${text}")
    endif()
  endforeach()
endforeach()

# The installed program runs on its own: with no URL it prints its usage.
execute_process(COMMAND "${prefix}/${BINDIR}/${CLIENT_NAME}"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 30)
if(NOT status EQUAL 1 OR NOT err MATCHES "^Usage: ")
  message(FATAL_ERROR "installed ${CLIENT_NAME} without arguments: status ${status}, "
    "standard error:\n${err}")
endif()

# Only the tree just installed may serve the package: the registries are off,
# and where CMake found it is checked, so a copy under /usr/local cannot pass.
run_step("configuring the consumer"
  "${CMAKE_COMMAND}" -S "${CONSUMER_SOURCE}" -B "${consumer_build}" -G "${GENERATOR}"
  "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
  "-DCMAKE_PREFIX_PATH=${prefix}"
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
  -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF)
file(STRINGS "${consumer_build}/CMakeCache.txt" found_dir REGEX "^client_util_DIR:")
string(REGEX REPLACE "^[^=]*=" "" found_dir "${found_dir}")
file(REAL_PATH "${found_dir}" found_dir)
file(REAL_PATH "${package_dir}" package_dir)
if(NOT found_dir STREQUAL package_dir)
  message(FATAL_ERROR "the consumer found client_util in ${found_dir}, not in ${package_dir}")
endif()

run_step("building the consumer" "${CMAKE_COMMAND}" --build "${consumer_build}")

file(GLOB_RECURSE consumer_program "${consumer_build}/util_consumer")
if(NOT consumer_program)
  message(FATAL_ERROR "the consumer build made no util_consumer program")
endif()
run_consumer("${consumer_program}" "with the CMake package")
message(STATUS "installed tree in ${prefix} works, and so does the consumer")
