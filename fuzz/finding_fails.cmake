# Runs one fuzzer's CTest test in the fuzz build as CTest runs it, with the
# fuzzer's planted fault switched on (ORNITH_FUZZ_PLANTED_FAULT, from this
# test's environment), and succeeds only when CTest reports that test as
# failed on the planted finding, with the input kept.
#   cmake -DCTEST=<ctest> -DDIR=<fuzz build dir> -DTEST=<test> -P finding_fails.cmake
if(NOT DEFINED ENV{ORNITH_FUZZ_PLANTED_FAULT})
  message(FATAL_ERROR "ORNITH_FUZZ_PLANTED_FAULT is not set: nothing would be found")
endif()
execute_process(COMMAND ${CTEST} --test-dir ${DIR} -R "^${TEST}$" -V
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)

set(problems)
if(rc EQUAL 0)
  list(APPEND problems "CTest exited 0")
endif()
if(NOT out MATCHES "Test +#[0-9]+: ${TEST} [^\n]*\\*\\*\\*Failed")
  list(APPEND problems "CTest did not list ${TEST} as Failed")
endif()
if(NOT out MATCHES "fuzz mismatch: ")
  list(APPEND problems "the fuzzer did not report the planted mismatch")
endif()
if(out MATCHES "Test unit written to ([^\n]+)")
  # The planted finding's input is no finding of the library's: drop it.
  file(REMOVE "${CMAKE_MATCH_1}")
else()
  list(APPEND problems "the log does not say where the input was kept")
endif()

if(problems)
  string(REPLACE ";" "; " problems "${problems}")
  message(FATAL_ERROR "a finding did not fail ${TEST}'s test: ${problems}\n"
                      "--- the CTest run (exit status ${rc}):\n${out}")
endif()
message(STATUS "${TEST} with a planted fault: CTest reports it failed (exit status ${rc}), "
               "as it must")
