# The device back end.
#
# cuda: enables CUDA and picks the device architecture: 52 where the toolkit
#       has it, else the lowest one it lists; CMAKE_CUDA_ARCHITECTURES on the
#       command line overrides. Code is machine code plus PTX for that target.
# host: builds the emulated device (emu/) and compiles device sources as C++.
#
# Defines:
#   ornith_device_sources(<target> <sources>...)  adds device sources
#   ornith::device_runtime  the runtime API for programs: CUDA's or the
#                           emulated device's

if(ORNITH_DEVICE STREQUAL "cuda")
  if(NOT DEFINED CMAKE_CUDA_ARCHITECTURES)
    find_program(ORNITH_NVCC NAMES nvcc HINTS ${CMAKE_CUDA_COMPILER}
                 /usr/local/cuda/bin REQUIRED)
    execute_process(COMMAND ${ORNITH_NVCC} --list-gpu-arch
                    OUTPUT_VARIABLE _ornith_arch_list
                    RESULT_VARIABLE _ornith_arch_result)
    string(REGEX MATCHALL "compute_([0-9]+)" _ornith_archs "${_ornith_arch_list}")
    set(_ornith_lowest "")
    foreach(_a IN LISTS _ornith_archs)
      string(REGEX REPLACE "compute_" "" _n "${_a}")
      if(_ornith_lowest STREQUAL "" OR _n LESS _ornith_lowest)
        set(_ornith_lowest ${_n})
      endif()
    endforeach()
    if(_ornith_lowest STREQUAL "")
      message(FATAL_ERROR "nvcc --list-gpu-arch listed no architecture")
    endif()
    if("compute_52" IN_LIST _ornith_archs)
      set(_ornith_lowest 52)
    endif()
    set(CMAKE_CUDA_ARCHITECTURES ${_ornith_lowest} CACHE STRING
        "Device architectures (machine code plus PTX)")
  endif()
  if(NOT CMAKE_CUDA_COMPILER AND ORNITH_NVCC)
    set(CMAKE_CUDA_COMPILER ${ORNITH_NVCC})
  endif()
  enable_language(CUDA)
  find_package(CUDAToolkit REQUIRED)
  message(STATUS "ornith: device architecture ${CMAKE_CUDA_ARCHITECTURES} "
                 "(machine code + PTX), CUDA ${CUDAToolkit_VERSION}")
  set(CMAKE_CUDA_STANDARD 17)
  set(CMAKE_CUDA_STANDARD_REQUIRED ON)
  set(CMAKE_CUDA_SEPARABLE_COMPILATION OFF)
  # The image's PTX compressed in the LZ4 block format and its machine code
  # stored plain: what toolkits before CUDA 13 do by default, and readable by
  # older drivers and tools (CUDA 13's default compresses PTX with ZSTD).
  execute_process(COMMAND ${CMAKE_CUDA_COMPILER} --help OUTPUT_VARIABLE _ornith_nvcc_help)
  set(ORNITH_CUDA_COMPRESSION "")
  if(_ornith_nvcc_help MATCHES "compress-mode")
    set(ORNITH_CUDA_COMPRESSION --compress-mode=speed)
  endif()

  add_library(ornith_device_runtime INTERFACE)
  target_link_libraries(ornith_device_runtime INTERFACE CUDA::cudart)
  add_library(ornith::device_runtime ALIAS ornith_device_runtime)

  function(ornith_device_sources target)
    target_sources(${target} PRIVATE ${ARGN})
    target_compile_options(${target} PRIVATE
      $<$<COMPILE_LANGUAGE:CUDA>:--extended-lambda>
      $<$<COMPILE_LANGUAGE:CUDA>:-static-global-template-stub=false>
      $<$<COMPILE_LANGUAGE:CUDA>:${ORNITH_CUDA_COMPRESSION}>)
  endfunction()
elseif(ORNITH_DEVICE STREQUAL "host")
  message(STATUS "ornith: emulated device (device code compiled as C++)")
  find_package(Threads REQUIRED)
  add_library(ornith_emu SHARED ${PROJECT_SOURCE_DIR}/emu/runtime.cpp)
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
