# SPDX-License-Identifier: MIT
# Builds and runs the consumer's main.cpp the way a project without CMake
# would, with the flags pkg-config gives for the installed client_util module,
# against the tree that check_install.cmake installed. Only that tree's .pc
# file may serve: PKG_CONFIG_LIBDIR names it alone.
#
#   cmake -DPKG_CONFIG=... -DPREFIX=... -DLIBDIR=... -DCXX_COMPILER=...
#         -DCONSUMER_SOURCE=... -DWORK_DIR=... -DVERSION=... -P pkg_config_consumer.cmake
cmake_minimum_required(VERSION 3.20)
include(${CMAKE_CURRENT_LIST_DIR}/run_consumer.cmake)

if(NOT PKG_CONFIG)
  message(STATUS "SKIP: pkg-config is not installed (Debian: apt-get install pkgconf)")
  return()
endif()

set(pc_dir "${PREFIX}/${LIBDIR}/pkgconfig")
function(pkg_config out)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env --unset=PKG_CONFIG_PATH
      "PKG_CONFIG_LIBDIR=${pc_dir}" "${PKG_CONFIG}" ${ARGN} client_util
    RESULT_VARIABLE status OUTPUT_VARIABLE text ERROR_VARIABLE err
    OUTPUT_STRIP_TRAILING_WHITESPACE TIMEOUT 30)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "pkg-config ${ARGN} client_util in ${pc_dir} failed (${status}): ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

pkg_config(version --modversion)
if(NOT version STREQUAL VERSION)
  message(FATAL_ERROR "client_util.pc says version ${version}, the project is ${VERSION}")
endif()
pkg_config(flags --cflags --libs)
# The flags must lead into the installed tree, which was installed with its
# own --prefix, not into the prefix the build was configured with.
foreach(wanted "-I${PREFIX}/" "-L${PREFIX}/" "-lclient_util")
  string(FIND " ${flags}" " ${wanted}" at)
  if(at LESS 0)
    message(FATAL_ERROR "pkg-config --cflags --libs client_util gives no ${wanted}...: ${flags}")
  endif()
endforeach()

separate_arguments(flag_list UNIX_COMMAND "${flags}")
set(program "${WORK_DIR}/pkg_config_consumer")
file(REMOVE "${program}")
execute_process(COMMAND "${CXX_COMPILER}" "${CONSUMER_SOURCE}/main.cpp" ${flag_list} -o "${program}"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 120)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "building the consumer with ${flags} failed (${status}):\n${out}")
endif()
run_consumer("${program}" "with ${flags}")
message(STATUS "built and ran the consumer with `pkg-config --cflags --libs client_util`: ${flags}")
