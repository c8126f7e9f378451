# Runs `orvex demo` (which starts the device side as a second process) and
# checks its exit code and its output.
#   -DPROGRAM=<orvex> [-DEMULATOR=<runner>] [-DARGS=a;b] -DEXPECT_EXIT=<code>
#   -DEXPECT_OUTPUT=<regex>... [-DEXPECT_ERROR=<regex>...]
execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${ARGS}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 100)
message("${out}${err}")
if(NOT "${rc}" STREQUAL "${EXPECT_EXIT}")
  message(FATAL_ERROR "the demo ended with ${rc}, expected ${EXPECT_EXIT}")
endif()
foreach(pattern IN LISTS EXPECT_OUTPUT)
  if(NOT out MATCHES "${pattern}")
    message(FATAL_ERROR "the demo's output lacks: ${pattern}")
  endif()
endforeach()
foreach(pattern IN LISTS EXPECT_ERROR)
  if(NOT err MATCHES "${pattern}")
    message(FATAL_ERROR "the demo's standard error lacks: ${pattern}")
  endif()
endforeach()
