# Debian's CUDA 11.8 (nvidia-cuda-toolkit) laid out as a CUDA install in one
# directory, as the build, the programs of an installed package and the GPU
# model's build need it. Debian puts the toolkit's headers into /usr/include
# and its tools into /usr/bin; newer toolkits installed under /usr/local put
# theirs into /usr/local/include and onto PATH, ahead of Debian's. The
# layout holds Debian's files only, as links, so whoever uses it sees no
# other toolkit's:
#   include/       a link to each header and header directory that
#                  nvidia-cuda-dev installs in /usr/include
#   bin/nvcc       Debian's nvcc with PATH limited to these tools and
#                  Debian's, and -I include/
#   bin/fatbinary  Debian's fatbinary, given the PTX images after the machine
#                  code (nvcc's own call lists an architecture's PTX first;
#                  the image keeps machine code first)
#   bin/cuobjdump, bin/ptxas   links to Debian's
#   lib64/libcudart.so         a link to Debian's shared runtime
#
# ornith_debian_cuda_layout(<dir> [HEADERS_ONLY]) makes it in <dir> (its
# links anew; a wrapper is rewritten only when it changes), or only include/; it stops with an error naming what is missing. As a
# script: cmake -DORNITH_CUDA_LAYOUT_DIR=<dir> -P OrnithDebianCuda.cmake.
# The wrappers find their directory from their own path, so the layout can
# be moved.

set(ORNITH_DEBIAN_CUDA_ROOT /usr/lib/nvidia-cuda-toolkit)
set(ORNITH_DEBIAN_CUDA_LIBDIR /usr/lib/x86_64-linux-gnu)

function(ornith_debian_cuda_layout dir)
  cmake_parse_arguments(L "HEADERS_ONLY" "" "" ${ARGN})
  execute_process(COMMAND dpkg-query -L nvidia-cuda-dev
                  OUTPUT_VARIABLE files RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "ornith: dpkg-query -L nvidia-cuda-dev failed: Debian's CUDA "
                        "toolkit is not installed (scripts/install-deps.sh --cuda)")
  endif()
  string(REGEX MATCHALL "/usr/include/[^/\n]+\n" entries "${files}")
  file(REMOVE_RECURSE ${dir}/include ${dir}/lib64 ${dir}/bin/cuobjdump ${dir}/bin/ptxas)
  file(MAKE_DIRECTORY ${dir}/include)
  foreach(entry IN LISTS entries)
    string(STRIP "${entry}" entry)
    get_filename_component(name ${entry} NAME)
    file(CREATE_LINK ${entry} ${dir}/include/${name} SYMBOLIC)
  endforeach()
  if(NOT EXISTS ${dir}/include/cuda_runtime.h)
    message(FATAL_ERROR "ornith: nvidia-cuda-dev lists no cuda_runtime.h")
  endif()
  if(L_HEADERS_ONLY)
    return()
  endif()

  set(root ${ORNITH_DEBIAN_CUDA_ROOT})
  foreach(f ${root}/bin/nvcc /usr/bin/fatbinary /usr/bin/cuobjdump /usr/bin/ptxas
          ${ORNITH_DEBIAN_CUDA_LIBDIR}/libcudart.so)
    if(NOT EXISTS ${f})
      message(FATAL_ERROR "ornith: ${f} is missing (scripts/install-deps.sh --cuda)")
    endif()
  endforeach()
  file(MAKE_DIRECTORY ${dir}/bin ${dir}/lib64)
  file(CONFIGURE OUTPUT ${dir}/bin/nvcc @ONLY CONTENT [[#!/bin/sh
# Debian's nvcc with only its own tools and headers.
here=$(cd "$(dirname "$0")" && pwd)
PATH=$here:@root@/bin:/usr/bin:/bin
export PATH
exec @root@/bin/nvcc -I"$here/../include" "$@"
]])
  file(CONFIGURE OUTPUT ${dir}/bin/fatbinary @ONLY CONTENT [[#!/bin/bash
# Debian's fatbinary, given the PTX images after the machine code.
args=() ptx=()
for a in "$@"; do
  case $a in --image3=kind=ptx,*) ptx+=("$a") ;; *) args+=("$a") ;; esac
done
exec /usr/bin/fatbinary "${args[@]}" "${ptx[@]}"
]])
  foreach(f ${dir}/bin/nvcc ${dir}/bin/fatbinary)
    file(CHMOD ${f} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
         GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endforeach()
  foreach(tool cuobjdump ptxas)
    file(CREATE_LINK /usr/bin/${tool} ${dir}/bin/${tool} SYMBOLIC)
  endforeach()
  file(CREATE_LINK ${ORNITH_DEBIAN_CUDA_LIBDIR}/libcudart.so ${dir}/lib64/libcudart.so SYMBOLIC)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT ORNITH_CUDA_LAYOUT_DIR)
    message(FATAL_ERROR "usage: cmake -DORNITH_CUDA_LAYOUT_DIR=<dir> -P OrnithDebianCuda.cmake")
  endif()
  ornith_debian_cuda_layout(${ORNITH_CUDA_LAYOUT_DIR})
endif()
