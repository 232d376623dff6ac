# libornith.so.0.1: the library's sources, the static libcrypto (whole, with
# its API exported) and the device back end's part: for a GPU build the
# static CUDA runtime, hidden (OrnithDevice.cmake).
#
# The sources are compiled once, into the object library ornith_objects;
# ornith links them, and so does the GPU model's library (OrnithModel.cmake),
# which copies ornith's link settings.

add_library(ornith_objects OBJECT
  ${PROJECT_SOURCE_DIR}/gpu/ctr_gpu.cpp
  ${PROJECT_SOURCE_DIR}/cpu/ctr.cpp
  ${PROJECT_SOURCE_DIR}/cpu/aes.cpp)
ornith_device_sources(ornith_objects ${PROJECT_SOURCE_DIR}/gpu/aes.cu)
add_library(ornith SHARED $<TARGET_OBJECTS:ornith_objects>)
add_library(ornith::ornith ALIAS ornith)
# The kernel's interface as the object test, the PTX harness and the device
# cost report read it: template, instances, parameters, device tables, block
# size.
set(ORNITH_KERNEL_INTERFACE ${PROJECT_SOURCE_DIR}/gpu/kernel_interface.txt)

# The public headers need C++11; the library itself is built as C++17.
target_compile_features(ornith PUBLIC cxx_std_11)
target_include_directories(ornith
  PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
         $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_include_directories(ornith_objects PRIVATE
  ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/gpu ${ORNITH_OPENSSL_INCLUDE_DIR})

# The CUDA source is built without -fvisibility=hidden: that would also hide
# the toolchain's device-lambda types, and with them the kernels' launch
# entries. Everything in it with external linkage is part of the interface.
set_target_properties(ornith_objects PROPERTIES
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
target_compile_options(ornith_objects PRIVATE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wno-unknown-pragmas>
  $<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=-Wall,-Wno-unknown-pragmas>)
if(ORNITH_LIBFUZZER)
  # The kernel's table lookups carry UBSan's pointer checks; tracing their
  # comparisons would cost most of gpu_fuzz's time and guide nothing (the
  # indices are data). Edge coverage, ASan and UBSan stay.
  set_property(SOURCE ${PROJECT_SOURCE_DIR}/gpu/aes.cu APPEND PROPERTY
               COMPILE_OPTIONS -fno-sanitize-coverage=trace-cmp)
endif()
set_target_properties(ornith PROPERTIES
  OUTPUT_NAME ${ORNITH_NAME}
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION}
  LINKER_LANGUAGE CXX)

# The needed libraries, in order, are named explicitly (-nodefaultlibs), so
# that the list is the same whatever the toolchain would add by default.
# glibc 2.34 folded the first three into libc; naming them by soname keeps
# them in the list.
set(_ornith_system_libs -Wl,--no-as-needed -l:librt.so.1 -l:libpthread.so.0 -l:libdl.so.2
                        -lstdc++ -lgcc_s -lc -lgcc
                        -l:ld-linux-x86-64.so.2)
target_link_options(ornith PRIVATE -nodefaultlibs -Wl,-z,defs
  -Wl,-init,OPENSSL_cpuid_setup)

# -Bsymbolic: every reference of the object to a symbol it defines, function
# or data, its own or the embedded OpenSSL's, weak or not, is bound at link
# time to that definition. Without it the loader binds them like a program's
# references, so a program's own AES::AES, Te4 or cleanup routine, or the
# system's libcrypto.so.3 loaded first, would replace the library's code and
# data inside its own calls. What the object exports stays the same, and
# programs and other libraries still resolve both APIs through it.
# Why this and not -Bsymbolic-functions, protected visibility or aliases:
# data must bind too (the tables), and libcrypto.a is not ours to compile.
# Caveats, none of which reaches the library's behaviour:
# - Copy relocations: a PIE or non-PIE program that reads Te0..Td4,
#   CTR_BLOCK_SIZE or EVP_UPDATE_MAX gets its own copy, taken from the
#   library's at start-up, while the library keeps reading its original.
#   The constants are read-only and the library never writes the tables
#   (their header says not to), so both hold the same values. OpenSSL's
#   public API has no data objects (Debian's libcrypto.so.3 exports none);
#   its exported data are internals that programs built against its headers
#   do not name.
# - Vague linkage: ld keeps STB_GNU_UNIQUE symbols dynamic even so, and the
#   digit table of std::to_string stays one per process. The library's own
#   type information is hidden; that of the standard exceptions it throws
#   is libstdc++'s, not defined here.
# - A non-PIE program that takes the address of one of the object's
#   functions gets its own PLT entry's address, not the one the library's
#   code uses; the library's interface compares no function addresses.
target_link_options(ornith PRIVATE -Wl,-Bsymbolic)
target_link_libraries(ornith PRIVATE
  -Wl,--whole-archive ${ORNITH_LIBCRYPTO} -Wl,--no-whole-archive)
add_dependencies(ornith ornith_libcrypto_stamp)
set_property(TARGET ornith APPEND PROPERTY LINK_DEPENDS ${ORNITH_LIBCRYPTO_STAMP})
# The device back end's part (OrnithDevice.cmake), ahead of the system
# libraries it needs.
ornith_device_library(ornith ornith_objects)
target_link_libraries(ornith PRIVATE ${_ornith_system_libs})
unset(_ornith_system_libs)
