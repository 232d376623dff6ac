# The device back end: everything a build does differently for a GPU and
# for the emulated device.
#
# cuda: enables CUDA with the toolkit and architectures of
#       OrnithCudaToolkit.cmake (machine code plus PTX for each).
# host: builds the emulated device (emu/CMakeLists.txt: ornith::emu,
#       exported and installed) and compiles device sources as C++.
#
# Defines:
#   ornith_device_sources(<target> <sources>...)  adds device sources
#   ornith_device_library(<target>)  what the library's object needs of the
#                           back end: the CUDA runtime linked in statically
#                           with its symbols hidden, or the emulated device
#   ornith::device_runtime  the runtime API for programs: CUDA's or the
#                           emulated device's, which also defines
#                           ORNITH_EMU_RUNTIME

if(ORNITH_DEVICE STREQUAL "cuda")
  include(OrnithCudaToolkit)
  enable_language(CUDA)
  message(STATUS "ornith: CUDA ${CMAKE_CUDA_COMPILER_VERSION} (${ORNITH_CUDA_TOOLKIT}), "
                 "architectures ${ORNITH_CUDA_ARCHITECTURES} (machine code + PTX)")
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

  # The static CUDA runtime, its symbols kept out of the object's exports.
  function(ornith_device_library target)
    set_target_properties(${target} PROPERTIES CUDA_RUNTIME_LIBRARY None)
    target_include_directories(${target} PRIVATE ${ORNITH_CUDA_INCLUDE_DIR})
    target_link_options(${target} PRIVATE
      -Wl,--exclude-libs,libcudart_static.a:libculibos.a)
    target_link_libraries(${target} PRIVATE ${ORNITH_CUDART_STATIC})
  endfunction()
elseif(ORNITH_DEVICE STREQUAL "host")
  message(STATUS "ornith: emulated device (device code compiled as C++)")
  add_subdirectory(${PROJECT_SOURCE_DIR}/emu)

  add_library(ornith_device_runtime INTERFACE)
  target_link_libraries(ornith_device_runtime INTERFACE ornith_emu)
  add_library(ornith::device_runtime ALIAS ornith_device_runtime)

  function(ornith_device_sources target)
    set_source_files_properties(${ARGN} TARGET_DIRECTORY ${target}
                                PROPERTIES LANGUAGE CXX)
    target_sources(${target} PRIVATE ${ARGN})
    foreach(src IN LISTS ARGN)
      set_property(SOURCE ${src} TARGET_DIRECTORY ${target} APPEND PROPERTY
                   COMPILE_OPTIONS -x c++)
    endforeach()
    target_link_libraries(${target} PRIVATE ornith_emu)
  endfunction()

  # The emulated build of the library's CUDA sources gets the same
  # visibility as the GPU build (see OrnithLibrary.cmake).
  function(ornith_device_library target)
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cu$")
    set_property(SOURCE ${sources} TARGET_DIRECTORY ${target} APPEND PROPERTY
                 COMPILE_OPTIONS -fvisibility=default -fno-visibility-inlines-hidden)
  endfunction()
else()
  message(FATAL_ERROR "ORNITH_DEVICE must be cuda or host, not '${ORNITH_DEVICE}'")
endif()
