# SPDX-License-Identifier: MIT
# run_consumer(<program> <how it was built>): runs a consumer built from
# consumer/main.cpp and fails unless it printed the date of epoch 0, which
# takes both headers and the library's routines.
function(run_consumer program how)
  execute_process(COMMAND "${program}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 30)
  if(NOT status EQUAL 0 OR NOT out STREQUAL "Thu, 01 Jan 1970 00:00:00 GMT\n")
    message(FATAL_ERROR "the consumer built ${how}: status ${status}\n"
      "standard output: [${out}]\nstandard error: [${err}]")
  endif()
endfunction()
