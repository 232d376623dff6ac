# Install rules: libornith.so.0.1 (with the libornith.so link), the public
# headers under include/ornith/, a CMake package giving ornith::ornith and a
# pkg-config file. The host build also installs the emulated device's runtime
# (ornith::emu, ornith-emu.pc), which its library needs; its ornith.pc
# requires ornith-emu.pc.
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

if(ORNITH_DEVICE STREQUAL "host")
  set_target_properties(ornith_emu PROPERTIES EXPORT_NAME emu)
  target_include_directories(ornith_emu PUBLIC
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/ornith/emu>)
  add_library(ornith::emu ALIAS ornith_emu)
  install(TARGETS ornith_emu EXPORT ornithTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/emu/include/cuda_runtime.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ornith/emu)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/ornith-emu.pc.in
                 ${PROJECT_BINARY_DIR}/ornith-emu.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/ornith-emu.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()

install(EXPORT ornithTargets NAMESPACE ornith:: DESTINATION ${ORNITH_CMAKE_DIR})
# The same package for use straight from the build tree.
export(EXPORT ornithTargets NAMESPACE ornith::
       FILE ${PROJECT_BINARY_DIR}/ornithTargets.cmake)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ornithConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ornithConfig.cmake INSTALL_DESTINATION ${ORNITH_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ornithConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ornithConfig.cmake
              ${PROJECT_BINARY_DIR}/ornithConfigVersion.cmake
        DESTINATION ${ORNITH_CMAKE_DIR})

if(ORNITH_DEVICE STREQUAL "host")
  set(ORNITH_PC_REQUIRES "Requires: ornith-emu")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/ornith.pc.in
               ${PROJECT_BINARY_DIR}/ornith.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ornith.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
