# ornith_model_library(<name> <of>) adds <name>, the library <of> built again
# for the GPU model (GPGPU-Sim): the same sources, device code, flags and
# exports, linked with the shared CUDA runtime (libcudart.so.11.0, which the
# model replaces) instead of the hidden static one. Its file is
# model/libornith.so.0.1 under the build directory; tests/model/ checks that
# its device image is <of>'s.

# The properties that make up <of>, copied as they are.
set(_ornith_model_properties
  SOURCES INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FEATURES
  LINK_OPTIONS OUTPUT_NAME VERSION SOVERSION CXX_VISIBILITY_PRESET
  VISIBILITY_INLINES_HIDDEN LINKER_LANGUAGE CUDA_RUNTIME_LIBRARY CUDA_ARCHITECTURES
  CUDA_STANDARD CXX_STANDARD INTERFACE_INCLUDE_DIRECTORIES INTERFACE_COMPILE_FEATURES)

function(ornith_model_library name of)
  add_library(${name} SHARED)
  foreach(p IN LISTS _ornith_model_properties)
    get_target_property(v ${of} ${p})
    if(NOT v STREQUAL "v-NOTFOUND")
      set_property(TARGET ${name} PROPERTY ${p} "${v}")
    endif()
  endforeach()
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
