# The CUDA toolkit of a cuda build, found without FindCUDAToolkit: the
# library needs only nvcc, the runtime headers, the static runtime (with
# culibos) and, for the test programs, the shared runtime.
#
# ORNITH_CUDA_TOOLKIT picks the toolkit:
#   debian  Debian's packaged toolkit (nvidia-cuda-toolkit, CUDA 11.8): nvcc
#           in /usr/lib/nvidia-cuda-toolkit/bin, headers in /usr/include,
#           libraries in /usr/lib/x86_64-linux-gnu. Newer toolkits installed
#           under /usr/local put their headers into /usr/local/include and
#           their tools on PATH ahead of Debian's, so the build uses it laid
#           out in build/<preset>/cuda-toolkit (OrnithDebianCuda.cmake).
#   <dir>   a toolkit installed in one directory (bin/nvcc, include/,
#           lib64/), such as /usr/local/cuda.
#
# ORNITH_CUDA_ARCHITECTURES: the compute capabilities to build for, as
# numbers (52;80), each as machine code followed by PTX. Default: 52 where
# the toolkit has it, otherwise the lowest one it lists.
#
# Sets CMAKE_CUDA_COMPILER and CMAKE_CUDA_ARCHITECTURES (before
# enable_language(CUDA)), and defines
#   ORNITH_CUDA_INCLUDE_DIR   runtime headers (this toolkit's only)
#   ORNITH_CUDART_STATIC      libcudart_static.a and libculibos.a
#   ORNITH_CUDART_SHARED      libcudart.so
#   ORNITH_NVCC_FLAGS         flags this nvcc knows that the build wants
#   ORNITH_CUDA_COMPRESSION   the image's compression flag, where nvcc has one
#   ornith_cuda_resource_report(<name> <target> <source> <report>)
#                             ptxas's resource report of a device source

set(ORNITH_CUDA_TOOLKIT "debian" CACHE STRING
    "CUDA toolkit: 'debian' (Debian's CUDA 11.8) or a toolkit directory")

# ornith_cuda_resource_report adds the object library <name>, which compiles
# <source> of <target> as <target> compiles it (its include directories,
# definitions and options, the build type's flags) but as machine code for
# the first architecture only and with ptxas -v, and keeps ptxas's resource
# report in <report>. A failed compile shows its messages.
function(ornith_cuda_resource_report name target source report)
  set(launcher ${CMAKE_CURRENT_BINARY_DIR}/${name}-launcher)
  file(CONFIGURE OUTPUT ${launcher} CONTENT [[#!/bin/sh
# Runs the compile command after the report file's name, keeping its stderr
# (ptxas's resource report) in that file.
report=$1
shift
"$@" 2> "$report" || { status=$?; cat "$report" >&2; exit $status; }
]])
  file(CHMOD ${launcher} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
       GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  list(GET ORNITH_CUDA_ARCHITECTURES 0 arch)
  add_library(${name} OBJECT ${source})
  set_target_properties(${name} PROPERTIES
    CUDA_ARCHITECTURES ${arch}-real
    CUDA_COMPILER_LAUNCHER "${launcher};${report}"
    INCLUDE_DIRECTORIES "$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>"
    COMPILE_DEFINITIONS "$<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>"
    COMPILE_OPTIONS "$<TARGET_PROPERTY:${target},COMPILE_OPTIONS>;-Xptxas=-v")
endfunction()

# The helper variables below stay in this file.
block(SCOPE_FOR VARIABLES PROPAGATE CMAKE_CUDA_COMPILER CMAKE_CUDA_ARCHITECTURES
      ORNITH_CUDA_INCLUDE_DIR ORNITH_CUDART_STATIC ORNITH_CUDART_SHARED ORNITH_NVCC_FLAGS
      ORNITH_CUDA_COMPRESSION)

if(ORNITH_CUDA_TOOLKIT STREQUAL "debian")
  include(OrnithDebianCuda)
  set(_root ${ORNITH_DEBIAN_CUDA_ROOT})
  set(_libdir ${ORNITH_DEBIAN_CUDA_LIBDIR})
  if(NOT EXISTS ${_root}/bin/nvcc OR NOT EXISTS ${_libdir}/libcudart_static.a)
    message(FATAL_ERROR
      "ornith: Debian's CUDA toolkit (nvidia-cuda-toolkit) is not installed. "
      "Install it with scripts/install-deps.sh --cuda, or build with another "
      "toolkit: the cuda-latest preset, or -DORNITH_CUDA_TOOLKIT=<dir>.")
  endif()
  # Debian's toolkit laid out as a CUDA install of its own files only
  # (OrnithDebianCuda.cmake), its headers ahead of /usr/local/include.
  ornith_debian_cuda_layout(${PROJECT_BINARY_DIR}/cuda-toolkit)
  set(ORNITH_CUDA_INCLUDE_DIR ${PROJECT_BINARY_DIR}/cuda-toolkit/include)
  set(CMAKE_CUDA_COMPILER ${PROJECT_BINARY_DIR}/cuda-toolkit/bin/nvcc)
else()
  set(_root ${ORNITH_CUDA_TOOLKIT})
  if(NOT EXISTS ${_root}/bin/nvcc)
    message(FATAL_ERROR "ornith: no nvcc in ${_root}/bin (ORNITH_CUDA_TOOLKIT)")
  endif()
  set(ORNITH_CUDA_INCLUDE_DIR ${_root}/include)
  foreach(_d lib64 lib targets/x86_64-linux/lib)
    if(EXISTS ${_root}/${_d}/libcudart_static.a)
      set(_libdir ${_root}/${_d})
      break()
    endif()
  endforeach()
  if(NOT _libdir)
    message(FATAL_ERROR "ornith: no libcudart_static.a under ${_root}")
  endif()
  set(CMAKE_CUDA_COMPILER ${_root}/bin/nvcc)
endif()

set(ORNITH_CUDART_STATIC ${_libdir}/libcudart_static.a)
if(EXISTS ${_libdir}/libculibos.a)
  list(APPEND ORNITH_CUDART_STATIC ${_libdir}/libculibos.a)
endif()
set(ORNITH_CUDART_SHARED ${_libdir}/libcudart.so)

# What this nvcc knows.
execute_process(COMMAND ${CMAKE_CUDA_COMPILER} --help
                OUTPUT_VARIABLE _help RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "ornith: ${CMAKE_CUDA_COMPILER} --help failed")
endif()
set(ORNITH_NVCC_FLAGS --extended-lambda)
# Newer toolkits make the host stubs of kernel templates static; the
# library's launch entries are exported, so they must stay as they were.
if(_help MATCHES "static-global-template-stub")
  list(APPEND ORNITH_NVCC_FLAGS -static-global-template-stub=false)
endif()
# The image's PTX compressed in the LZ4 block format and its machine code
# stored plain, what toolkits before CUDA 13 do by default (CUDA 13's default
# compresses PTX with ZSTD, which older drivers and tools cannot read).
set(ORNITH_CUDA_COMPRESSION "")
if(_help MATCHES "compress-mode")
  set(ORNITH_CUDA_COMPRESSION --compress-mode=speed)
  list(APPEND ORNITH_NVCC_FLAGS ${ORNITH_CUDA_COMPRESSION})
endif()

# The architectures, asked of this nvcc.
execute_process(COMMAND ${CMAKE_CUDA_COMPILER} --list-gpu-arch
                OUTPUT_VARIABLE _list RESULT_VARIABLE _result)
string(REGEX MATCHALL "compute_[0-9]+" _archs "${_list}")
list(TRANSFORM _archs REPLACE "compute_" "")
if(NOT _result EQUAL 0 OR NOT _archs)
  message(FATAL_ERROR "ornith: ${CMAKE_CUDA_COMPILER} --list-gpu-arch listed no architecture")
endif()
if("52" IN_LIST _archs)
  set(_default 52)
else()
  list(SORT _archs COMPARE NATURAL)
  list(GET _archs 0 _default)
endif()
set(ORNITH_CUDA_ARCHITECTURES ${_default} CACHE STRING
    "Compute capabilities to build for (machine code plus PTX each)")
foreach(_a IN LISTS ORNITH_CUDA_ARCHITECTURES)
  if(NOT _a IN_LIST _archs)
    message(FATAL_ERROR "ornith: ${CMAKE_CUDA_COMPILER} has no compute_${_a}")
  endif()
endforeach()
# Machine code first, then PTX, for each architecture.
set(CMAKE_CUDA_ARCHITECTURES "")
foreach(_a IN LISTS ORNITH_CUDA_ARCHITECTURES)
  list(APPEND CMAKE_CUDA_ARCHITECTURES ${_a}-real ${_a}-virtual)
endforeach()
endblock()
