# The library for the GPU model (ornith_model), on the cuda build with
# Debian's CUDA 11.8, whose shared runtime the model (GPGPU-Sim) replaces.
#
# ornith_model_library(<name> <of> <objects>) adds <name>, the library <of>
# built again for the GPU model (GPGPU-Sim) from the same object library
# <objects> (so the same device code, flags and exports), with <of>'s link
# settings and dependencies (the libcrypto stamp's relink among them), but
# linked with the shared CUDA runtime (libcudart.so.11.0, which the model
# replaces) instead of the hidden static one. Its file is
# model/libornith.so.0.1 under the build directory; tests/model/ checks that
# its device image is <of>'s.

# <of>'s link-side properties, copied as they are.
set(_ornith_model_properties
  LINK_DEPENDS OUTPUT_NAME VERSION SOVERSION LINKER_LANGUAGE CUDA_RUNTIME_LIBRARY
  INTERFACE_INCLUDE_DIRECTORIES INTERFACE_COMPILE_FEATURES)

function(ornith_model_library name of objects)
  add_library(${name} SHARED $<TARGET_OBJECTS:${objects}>)
  foreach(p IN LISTS _ornith_model_properties)
    get_target_property(v ${of} ${p})
    if(NOT v STREQUAL "v-NOTFOUND")
      set_property(TARGET ${name} PROPERTY ${p} "${v}")
    endif()
  endforeach()
  get_target_property(deps ${of} MANUALLY_ADDED_DEPENDENCIES)
  if(deps)
    add_dependencies(${name} ${deps})
  endif()
  # The static runtime and its hiding option give way to the shared runtime.
  get_target_property(libs ${of} LINK_LIBRARIES)
  list(GET ORNITH_CUDART_STATIC 0 static)
  list(FIND libs ${static} at)
  if(at LESS 0)
    message(FATAL_ERROR "ornith: ${of} does not link ${static}")
  endif()
  list(REMOVE_ITEM libs ${ORNITH_CUDART_STATIC})
  list(INSERT libs ${at} ${ORNITH_CUDART_SHARED})
  set_property(TARGET ${name} PROPERTY LINK_LIBRARIES "${libs}")
  get_target_property(options ${of} LINK_OPTIONS)
  list(FILTER options EXCLUDE REGEX "--exclude-libs")
  set_property(TARGET ${name} PROPERTY LINK_OPTIONS "${options}")
  set_property(TARGET ${name} PROPERTY LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/model)
endfunction()

# ornith_model_test(<name> <config> [LIBRARY | PTX_FROM <file>] [PASS <regex>]
#                   COMMAND <program> <args>...)
# adds the CTest test model.<config>.<name> (label model): <program> on the
# model's configuration <config> through tests/model/run_model.sh, in its
# own working directory, with the kernels of ornith_model if LIBRARY, or of
# <file> (say, a module that links the pipeline and with it the bitsliced
# kernel): the model reads the PTX of one file, the program's by default.
# Passed when it prints a line matching <regex> (default: GoogleTest's
# passed line). Skipped, with the reason, where the model is not installed.
function(ornith_model_test name config)
  cmake_parse_arguments(T "LIBRARY" "PASS;PTX_FROM" "COMMAND" ${ARGN})
  set(options)
  if(T_LIBRARY)
    list(APPEND options --library $<TARGET_FILE:ornith_model>)
  elseif(T_PTX_FROM)
    list(APPEND options --library ${T_PTX_FROM})
  endif()
  if(T_PASS)
    list(APPEND options --pass ${T_PASS})
  endif()
  add_test(NAME model.${config}.${name}
           COMMAND ${PROJECT_SOURCE_DIR}/tests/model/run_model.sh ${ORNITH_GPGPU_SIM_DIR}
                   ${config} ${CMAKE_CURRENT_BINARY_DIR}/run/${config}.${name} ${options}
                   -- ${T_COMMAND})
  # run_model.sh exits 77 when the model is missing or the program's case
  # skipped itself (a call this runtime lacks): skipped, never passed.
  set_tests_properties(model.${config}.${name} PROPERTIES LABELS model SKIP_RETURN_CODE 77)
endfunction()

if(ORNITH_DEVICE STREQUAL "cuda" AND ORNITH_CUDA_TOOLKIT STREQUAL "debian"
   AND (ORNITH_BUILD_TESTS OR ORNITH_BUILD_BENCHMARKS))
  ornith_model_library(ornith_model ornith ornith_objects)
  # The model's place and configurations come from ornith.env.
  set(ORNITH_GPGPU_SIM_DIR ${GPGPU_SIM_DIR} CACHE PATH "The GPU model (scripts/gpgpu-sim/install.sh)")
endif()
