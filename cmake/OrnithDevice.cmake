# The device back end: everything a build does differently for a GPU and
# for the emulated device.
#
# cuda: enables CUDA with the toolkit and architectures of
#       OrnithCudaToolkit.cmake (machine code plus PTX for each).
# host: builds the emulated device (emu/CMakeLists.txt: ornith::emu,
#       exported and installed) and compiles device sources as C++; with
#       ORNITH_EMU_ACCESS_CHECKS (GCC builds without a sanitizer of their
#       own) every load and store of the device sources is checked while a
#       kernel runs (emu/checks.cpp, emu/hooks.cpp).
#
# Defines:
#   ornith_device_sources(<target> <sources>...)  adds device sources (to an
#                           object library: compiled, the device's part of
#                           the link left to ornith_device_library)
#   ornith_device_library(<target> <objects>)  what the library's object
#                           <target>, made of the object library <objects>,
#                           needs of the back end: the CUDA runtime linked in
#                           statically with its symbols hidden, or the
#                           emulated device
#   ornith::device_runtime  the runtime API for programs, exported and
#                           installed with the library: the shared CUDA
#                           runtime of the library's toolkit with its
#                           headers, or the emulated device, which also
#                           defines ORNITH_EMU_RUNTIME
#   ornith_device_runtime_static  the same for modules and programs built
#                           here that carry their runtime with them: the
#                           static CUDA runtime (a module's link hides its
#                           symbols), or the emulated device
#   ornith_device_runtime_for(<library> <var>)  sets <var> to the runtime
#                           that code linked with <library> takes: the
#                           shared one for the GPU model's build of the
#                           library (ornith_model: the model replaces the
#                           shared runtime), the static one otherwise

if(ORNITH_DEVICE STREQUAL "cuda")
  include(OrnithCudaToolkit)
  enable_language(CUDA)
  message(STATUS "ornith: device back end cuda: CUDA ${CMAKE_CUDA_COMPILER_VERSION} "
                 "(${ORNITH_CUDA_TOOLKIT}), architectures ${ORNITH_CUDA_ARCHITECTURES} "
                 "(machine code + PTX); -DORNITH_DEVICE=host builds the emulated device instead")
  set(CMAKE_CUDA_STANDARD 17)
  set(CMAKE_CUDA_STANDARD_REQUIRED ON)
  set(CMAKE_CUDA_SEPARABLE_COMPILATION OFF)

  # Programs get the runtime of the library's own toolkit, with its headers.
  # Debian's headers are in /usr/include, behind a newer toolkit's in
  # /usr/local/include: the build and a program of the installed package see
  # them through a directory of links of their own (OrnithDebianCuda.cmake;
  # ornithConfig.cmake makes it in the program's build tree), so the install
  # ships none of the toolkit's files. Another toolkit's include directory
  # is recorded as it is.
  add_library(ornith_device_runtime INTERFACE)
  if(ORNITH_CUDA_TOOLKIT STREQUAL "debian")
    target_include_directories(ornith_device_runtime INTERFACE
      $<BUILD_INTERFACE:${ORNITH_CUDA_INCLUDE_DIR}>)
  else()
    target_include_directories(ornith_device_runtime INTERFACE ${ORNITH_CUDA_INCLUDE_DIR})
  endif()
  target_link_libraries(ornith_device_runtime INTERFACE ${ORNITH_CUDART_SHARED})
  find_package(Threads REQUIRED)
  add_library(ornith_device_runtime_static INTERFACE)
  target_include_directories(ornith_device_runtime_static INTERFACE ${ORNITH_CUDA_INCLUDE_DIR})
  target_link_libraries(ornith_device_runtime_static INTERFACE ${ORNITH_CUDART_STATIC}
                        Threads::Threads ${CMAKE_DL_LIBS} rt)

  function(ornith_device_sources target)
    target_sources(${target} PRIVATE ${ARGN})
    target_compile_options(${target} PRIVATE
      "$<$<COMPILE_LANGUAGE:CUDA>:${ORNITH_NVCC_FLAGS}>")
  endfunction()

  # The static CUDA runtime, its symbols kept out of the object's exports.
  function(ornith_device_library target objects)
    set_target_properties(${target} ${objects} PROPERTIES CUDA_RUNTIME_LIBRARY None)
    target_include_directories(${objects} PRIVATE ${ORNITH_CUDA_INCLUDE_DIR})
    target_link_options(${target} PRIVATE
      -Wl,--exclude-libs,libcudart_static.a:libculibos.a)
    target_link_libraries(${target} PRIVATE ${ORNITH_CUDART_STATIC})
  endfunction()
elseif(ORNITH_DEVICE STREQUAL "host")
  message(STATUS "ornith: device back end host: the emulated device (device code "
                 "compiled as C++, run on CPU threads); -DORNITH_DEVICE=cuda builds for "
                 "NVIDIA GPUs")
  add_subdirectory(${PROJECT_SOURCE_DIR}/emu)

  add_library(ornith_device_runtime INTERFACE)
  target_link_libraries(ornith_device_runtime INTERFACE ornith_emu)
  add_library(ornith_device_runtime_static INTERFACE)
  target_link_libraries(ornith_device_runtime_static INTERFACE ornith_emu)

  function(ornith_device_sources target)
    set_source_files_properties(${ARGN} TARGET_DIRECTORY ${target}
                                PROPERTIES LANGUAGE CXX)
    target_sources(${target} PRIVATE ${ARGN})
    foreach(src IN LISTS ARGN)
      set_property(SOURCE ${src} TARGET_DIRECTORY ${target} APPEND PROPERTY
                   COMPILE_OPTIONS -x c++ ${ORNITH_EMU_CHECK_FLAGS})
    endforeach()
    # An object library's objects are linked elsewhere, and the hooks with
    # them (ornith_device_library).
    target_link_libraries(${target} PRIVATE ornith_emu)
    get_target_property(type ${target} TYPE)
    if(ORNITH_EMU_ACCESS_CHECKS AND NOT type STREQUAL "OBJECT_LIBRARY")
      target_sources(${target} PRIVATE $<TARGET_OBJECTS:ornith_emu_hooks>)
    endif()
  endfunction()

  # The emulated build of the library's CUDA sources gets the same
  # visibility as the GPU build (see OrnithLibrary.cmake).
  # The library finds the emulated device beside itself: its RUNPATH is
  # exactly $ORIGIN, in the build tree and wherever it is installed, so a
  # program needs neither LD_LIBRARY_PATH nor a link of its own to the
  # device. Built with that RUNPATH, not given it at install: CMake pads a
  # RUNPATH that it rewrites at install time with an empty entry, which
  # the loader takes as the working directory.
  function(ornith_device_library target objects)
    target_link_libraries(${target} PRIVATE ornith_emu)
    if(ORNITH_EMU_ACCESS_CHECKS)
      target_sources(${target} PRIVATE $<TARGET_OBJECTS:ornith_emu_hooks>)
    endif()
    get_target_property(dir ${target} LIBRARY_OUTPUT_DIRECTORY)
    if(NOT dir)
      set(dir ${CMAKE_CURRENT_BINARY_DIR})
    endif()
    set_target_properties(ornith_emu PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${dir})
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN"
                                               BUILD_WITH_INSTALL_RPATH ON)
    get_target_property(sources ${objects} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cu$")
    set_property(SOURCE ${sources} TARGET_DIRECTORY ${objects} APPEND PROPERTY
                 COMPILE_OPTIONS -fvisibility=default -fno-visibility-inlines-hidden)
  endfunction()
else()
  message(FATAL_ERROR "ORNITH_DEVICE must be cuda or host, not '${ORNITH_DEVICE}'")
endif()

function(ornith_device_runtime_for library var)
  if(library STREQUAL "ornith_model")
    set(${var} ornith::device_runtime PARENT_SCOPE)
  else()
    set(${var} ornith_device_runtime_static PARENT_SCOPE)
  endif()
endfunction()

# The same name in the build, in a vendored build and in the installed
# package.
set_target_properties(ornith_device_runtime PROPERTIES EXPORT_NAME device_runtime)
add_library(ornith::device_runtime ALIAS ornith_device_runtime)
install(TARGETS ornith_device_runtime EXPORT ornithTargets)
