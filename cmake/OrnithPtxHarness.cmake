# The PTX harness (tests/ptx): reads the device image out of the built
# library and runs its PTX on the CPU. Included from tests/ for the cuda
# build; needs liblz4 and libzstd for the image's compressed payloads
# (scripts/install-deps.sh installs them).
#
# Expects _arch (the first device architecture's number) from the including
# scope.

find_package(Threads REQUIRED)
find_path(ORNITH_LZ4_INCLUDE_DIR lz4.h)
find_library(ORNITH_LZ4_LIBRARY lz4)
find_path(ORNITH_ZSTD_INCLUDE_DIR zstd.h)
find_library(ORNITH_ZSTD_LIBRARY zstd)
if(NOT (ORNITH_LZ4_INCLUDE_DIR AND ORNITH_LZ4_LIBRARY AND ORNITH_ZSTD_INCLUDE_DIR
        AND ORNITH_ZSTD_LIBRARY))
  message(FATAL_ERROR "ornith: liblz4 or libzstd (headers and library) not found; the PTX "
                      "harness tests need them: run scripts/install-deps.sh "
                      "(or configure with -DORNITH_BUILD_TESTS=OFF)")
endif()

list(LENGTH ORNITH_CUDA_ARCH_LIST _arch_count)
set(_ptx_dir ${CMAKE_CURRENT_SOURCE_DIR}/ptx)
add_library(ornith_ptx_harness STATIC
  ${_ptx_dir}/fatbin.cpp ${_ptx_dir}/parse.cpp ${_ptx_dir}/run.cpp)
target_include_directories(ornith_ptx_harness PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}
  PRIVATE ${ORNITH_LZ4_INCLUDE_DIR} ${ORNITH_ZSTD_INCLUDE_DIR})
target_compile_options(ornith_ptx_harness PRIVATE -Wall -Wextra)
target_link_libraries(ornith_ptx_harness PRIVATE ${ORNITH_LZ4_LIBRARY} ${ORNITH_ZSTD_LIBRARY}
                      Threads::Threads)

# Fat binaries of a tiny kernel with ZSTD ("size"), LZ4 ("speed") and no
# compression, where the toolkit can make them.
set(_fixtures "")
if(ORNITH_CUDA_COMPRESSION)  # set where nvcc has --compress-mode
  foreach(_mode size speed none)
    set(_out ${CMAKE_CURRENT_BINARY_DIR}/fixture_${_mode}.fatbin)
    add_custom_command(OUTPUT ${_out}
      COMMAND ${CMAKE_CUDA_COMPILER} -arch=sm_${_arch} --compress-mode=${_mode}
              -fatbin ${_ptx_dir}/fixture.cu -o ${_out}
      DEPENDS ${_ptx_dir}/fixture.cu COMMENT "Fat binary fixture (${_mode})" VERBATIM)
    list(APPEND _fixtures ${_out})
  endforeach()
  add_custom_target(ptx_fixtures ALL DEPENDS ${_fixtures})
endif()

ornith_test(ptx_harness_test ptx_harness_test.cpp)
ornith_test(ptx_tooling_test ptx_tooling_test.cpp)
foreach(_t ptx_harness_test ptx_tooling_test)
  target_link_libraries(${_t} PRIVATE ornith_ptx_harness)
  target_compile_definitions(${_t} PRIVATE
    ORNITH_LIBRARY_PATH="$<TARGET_FILE:ornith>"
    ORNITH_KERNEL_INTERFACE="${CMAKE_CURRENT_SOURCE_DIR}/kernel_interface.txt"
    ORNITH_DEVICE_ARCH=${_arch}
    ORNITH_DEVICE_ARCH_COUNT=${_arch_count}
    ORNITH_FIXTURE_DIR="${CMAKE_CURRENT_BINARY_DIR}")
endforeach()
if(_fixtures)
  target_compile_definitions(ptx_tooling_test PRIVATE ORNITH_HAVE_FIXTURES)
endif()
