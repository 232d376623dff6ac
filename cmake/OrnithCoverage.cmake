# Line and branch coverage of the library's own sources (gpu/, cpu/) and of
# the emulated device (emu/), for developers: the coverage preset builds
# everything with gcc's --coverage, its tests write the counts, and
#   cmake --build --preset coverage --target coverage_report
# prints per-file line coverage, then branch coverage, with Debian's gcovr.
# No target number: it shows what no test reaches. Counts add up over test
# runs; coverage_reset deletes them.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  message(FATAL_ERROR "ORNITH_COVERAGE needs gcc (gcov's counts), not ${CMAKE_CXX_COMPILER_ID}")
endif()
find_program(ORNITH_GCOVR gcovr REQUIRED)

# The emulated device runs kernels on several threads: their counts must be
# updated atomically, or they come out wrong (negative, which gcovr refuses).
add_compile_options(--coverage -fprofile-update=atomic)
add_link_options(--coverage)

set(_gcovr ${ORNITH_GCOVR} --root ${PROJECT_SOURCE_DIR} --object-directory ${PROJECT_BINARY_DIR}
    --filter ${PROJECT_SOURCE_DIR}/gpu/ --filter ${PROJECT_SOURCE_DIR}/cpu/
    --filter ${PROJECT_SOURCE_DIR}/emu/
    # The compiler's exception paths are no branches of the code.
    --exclude-throw-branches --exclude-unreachable-branches)
add_custom_target(coverage_report
  COMMAND ${_gcovr} --txt
  COMMAND ${_gcovr} --txt --branches
  COMMENT "Coverage of gpu/, cpu/ and emu/ by the tests run so far (lines, then branches)"
  VERBATIM)
add_custom_target(coverage_reset
  COMMAND find ${PROJECT_BINARY_DIR} -name "*.gcda" -delete
  COMMENT "Deleting the coverage counts" VERBATIM)
unset(_gcovr)
