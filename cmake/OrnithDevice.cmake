# The device back end.
#
# cuda: enables CUDA with the toolkit and architectures of
#       OrnithCudaToolkit.cmake (machine code plus PTX for each).
# host: builds the emulated device (emu/) and compiles device sources as C++.
#
# Defines:
#   ornith_device_sources(<target> <sources>...)  adds device sources
#   ornith::device_runtime  the runtime API for programs: CUDA's or the
#                           emulated device's

if(ORNITH_DEVICE STREQUAL "cuda")
  include(OrnithCudaToolkit)
  enable_language(CUDA)
  message(STATUS "ornith: CUDA ${CMAKE_CUDA_COMPILER_VERSION} (${ORNITH_CUDA_TOOLKIT}), "
                 "architectures ${ORNITH_CUDA_ARCH_LIST} (machine code + PTX)")
  set(CMAKE_CUDA_STANDARD 17)
  set(CMAKE_CUDA_STANDARD_REQUIRED ON)
  set(CMAKE_CUDA_SEPARABLE_COMPILATION OFF)

  add_library(ornith_device_runtime INTERFACE)
  target_include_directories(ornith_device_runtime INTERFACE ${ORNITH_CUDA_INCLUDE_DIR})
  target_link_libraries(ornith_device_runtime INTERFACE ${ORNITH_CUDART_SHARED})
  add_library(ornith::device_runtime ALIAS ornith_device_runtime)

  function(ornith_device_sources target)
    target_sources(${target} PRIVATE ${ARGN})
    target_compile_options(${target} PRIVATE
      "$<$<COMPILE_LANGUAGE:CUDA>:${ORNITH_NVCC_FLAGS}>")
  endfunction()
elseif(ORNITH_DEVICE STREQUAL "host")
  message(STATUS "ornith: emulated device (device code compiled as C++)")
  find_package(Threads REQUIRED)
  set(_emu ${PROJECT_SOURCE_DIR}/emu)
  add_library(ornith_emu SHARED ${_emu}/api.cpp ${_emu}/faults.cpp ${_emu}/memory.cpp
                                ${_emu}/pool.cpp ${_emu}/streams.cpp)
  unset(_emu)
  target_include_directories(ornith_emu PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/emu/include>)
  target_link_libraries(ornith_emu PRIVATE Threads::Threads)
  set_target_properties(ornith_emu PROPERTIES CXX_VISIBILITY_PRESET hidden)

  add_library(ornith_device_runtime INTERFACE)
  target_link_libraries(ornith_device_runtime INTERFACE ornith_emu)
  add_library(ornith::device_runtime ALIAS ornith_device_runtime)

  function(ornith_device_sources target)
    set_source_files_properties(${ARGN} TARGET_DIRECTORY ${target}
                                PROPERTIES LANGUAGE CXX)
    target_sources(${target} PRIVATE ${ARGN})
    foreach(_src IN LISTS ARGN)
      set_property(SOURCE ${_src} TARGET_DIRECTORY ${target} APPEND PROPERTY
                   COMPILE_OPTIONS -x c++)
    endforeach()
    target_link_libraries(${target} PRIVATE ornith_emu)
  endfunction()
else()
  message(FATAL_ERROR "ORNITH_DEVICE must be cuda or host, not '${ORNITH_DEVICE}'")
endif()
