# Install rules: libornith.so.0.1 (with the libornith.so link), the public
# headers under include/ornith/, a CMake package giving ornith::ornith and a
# pkg-config file. The host build's emulated device (ornith::emu,
# ornith-emu.pc), which its library needs, joins the same package in
# OrnithDevice.cmake.
include(CMakePackageConfigHelpers)

set(ORNITH_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ornith)

install(TARGETS ornith EXPORT ornithTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ornith
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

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

configure_file(${PROJECT_SOURCE_DIR}/cmake/ornith.pc.in
               ${PROJECT_BINARY_DIR}/ornith.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ornith.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
unset(ORNITH_CMAKE_DIR)
