# SPDX-License-Identifier: MIT
# Lints the man page and fails on any complaint about it.
#   cmake -DLINTER=<path to mandoc or groff> -DPAGE=<page> -P lint_man_page.cmake
# mandoc's exit status already counts its style remarks; groff's does not, so
# for groff any message at all is a failure.
cmake_minimum_required(VERSION 3.20)
get_filename_component(linter_name "${LINTER}" NAME)
if(linter_name STREQUAL "mandoc")
  execute_process(COMMAND "${LINTER}" -T lint -W style "${PAGE}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 60)
  # Remarks about the machine's manual database are not about the page.
  set(remarks "")
  string(REPLACE "\n" ";" lines "${out}")
  foreach(line IN LISTS lines)
    string(FIND "${line}" "${PAGE}:" at)
    if(at GREATER_EQUAL 0)
      string(APPEND remarks "${line}\n")
    endif()
  endforeach()
else()
  execute_process(COMMAND "${LINTER}" -ww -mandoc -z "${PAGE}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 60)
  set(remarks "${out}")
endif()
if(NOT status EQUAL 0 OR NOT remarks STREQUAL "")
  message(FATAL_ERROR "${linter_name} finds fault with ${PAGE} (status ${status}):\n${out}")
endif()
message(STATUS "${linter_name}: ${PAGE} is clean")
