# Install rules: the library, its headers, a CMake package (ornith::ornith)
# and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
