# libornith.so.0.1: the library's sources, the static libcrypto (whole, with
# its API exported) and the device back end's part: for a GPU build the
# static CUDA runtime, hidden (OrnithDevice.cmake).

add_library(ornith SHARED
  ${PROJECT_SOURCE_DIR}/gpu/ctr_gpu.cpp
  ${PROJECT_SOURCE_DIR}/cpu/ctr.cpp
  ${PROJECT_SOURCE_DIR}/cpu/aes.cpp)
ornith_device_sources(ornith ${PROJECT_SOURCE_DIR}/gpu/aes.cu)
add_library(ornith::ornith ALIAS ornith)

target_include_directories(ornith
  PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
         $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
  PRIVATE ${PROJECT_SOURCE_DIR}/gpu ${OPENSSL_INCLUDE_DIR})

# The CUDA source is built without -fvisibility=hidden: that would also hide
# the toolchain's device-lambda types, and with them the kernels' launch
# entries. Everything in it with external linkage is part of the interface.
set_target_properties(ornith PROPERTIES
  OUTPUT_NAME ornith
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION}
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON
  LINKER_LANGUAGE CXX)
target_compile_options(ornith PRIVATE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wno-unknown-pragmas>
  $<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=-Wall,-Wno-unknown-pragmas>)

# The needed libraries, in order, are named explicitly (-nodefaultlibs), so
# that the list is the same whatever the toolchain would add by default.
# glibc 2.34 folded the first three into libc; naming them by soname keeps
# them in the list.
set(_ornith_system_libs -Wl,--no-as-needed -l:librt.so.1 -l:libpthread.so.0 -l:libdl.so.2
                        -lstdc++ -lgcc_s -lc -lgcc
                        -l:ld-linux-x86-64.so.2)
target_link_options(ornith PRIVATE -nodefaultlibs -Wl,-z,defs
  -Wl,-init,OPENSSL_cpuid_setup)
target_link_libraries(ornith PRIVATE
  -Wl,--whole-archive ${OPENSSL_CRYPTO_LIBRARY} -Wl,--no-whole-archive)
# The device back end's part (OrnithDevice.cmake), ahead of the system
# libraries it needs.
ornith_device_library(ornith)
target_link_libraries(ornith PRIVATE ${_ornith_system_libs})
unset(_ornith_system_libs)
