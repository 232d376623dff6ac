# Install rules: libornith.so.0.1 (with the libornith.so link), the public
# headers under include/ornith/, a CMake package giving ornith::ornith and a
# pkg-config file. The host build's emulated device (ornith::emu), which its
# library needs, joins the same package in emu/CMakeLists.txt; its
# ornith-emu.pc is made here from emu/ornith-emu.pc.in, and the host build's
# ornith.pc requires it.
include(CMakePackageConfigHelpers)

# The pkg-config files find the prefix from their own directory
# (${pcfiledir}), so that an install staged with DESTDIR or given another
# --prefix still names its own files. The way up from <libdir>/pkgconfig
# depends on the library directory: ../.. for lib, ../../.. for
# lib/x86_64-linux-gnu. Absolute directories are written as they are.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(ORNITH_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _ornith_up /_/${CMAKE_INSTALL_LIBDIR}/pkgconfig /_)
  set(ORNITH_PC_PREFIX "\${pcfiledir}/${_ornith_up}")
endif()
foreach(_dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_dir}}")
    set(ORNITH_PC_${_dir} "${CMAKE_INSTALL_${_dir}}")
  else()
    set(ORNITH_PC_${_dir} "\${prefix}/${CMAKE_INSTALL_${_dir}}")
  endif()
endforeach()

set(ORNITH_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ornith)

install(TARGETS ornith EXPORT ornithTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ornith
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT ornithTargets NAMESPACE ornith:: DESTINATION ${ORNITH_CMAKE_DIR})
# The same package for use straight from the build tree.
export(EXPORT ornithTargets NAMESPACE ornith::
       FILE ${PROJECT_BINARY_DIR}/ornithTargets.cmake)

if(ORNITH_DEVICE STREQUAL "cuda")
  set(ORNITH_PACKAGE_CUDA_TOOLKIT ${ORNITH_CUDA_TOOLKIT})
  set(ORNITH_PC_CUDA "cuda_toolkit=${ORNITH_CUDA_TOOLKIT}\ncudart=${ORNITH_CUDART_SHARED}\n")
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/OrnithDebianCuda.cmake DESTINATION ${ORNITH_CMAKE_DIR})
endif()
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ornithConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ornithConfig.cmake INSTALL_DESTINATION ${ORNITH_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ornithConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ornithConfig.cmake
              ${PROJECT_BINARY_DIR}/ornithConfigVersion.cmake
        DESTINATION ${ORNITH_CMAKE_DIR})

if(ORNITH_DEVICE STREQUAL "host")
  set(ORNITH_PC_REQUIRES "Requires: ornith-emu")
  configure_file(${PROJECT_SOURCE_DIR}/emu/ornith-emu.pc.in
                 ${PROJECT_BINARY_DIR}/ornith-emu.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/ornith-emu.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/ornith.pc.in
               ${PROJECT_BINARY_DIR}/ornith.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ornith.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
unset(ORNITH_CMAKE_DIR)
unset(ORNITH_PC_REQUIRES)
unset(ORNITH_PC_CUDA)
unset(ORNITH_PACKAGE_CUDA_TOOLKIT)
unset(_ornith_up)
foreach(_dir PREFIX LIBDIR INCLUDEDIR)
  unset(ORNITH_PC_${_dir})
endforeach()
unset(_dir)
