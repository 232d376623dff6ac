# OpenSSL 3's static libcrypto.a, whose whole API the library exports, and
# its headers. Found with this project's own cache entries, not FindOpenSSL,
# so that a parent project's find_package(OpenSSL), before or after this
# one, finds what it would alone and leaves this one alone:
#   ORNITH_LIBCRYPTO            the libcrypto.a
#   ORNITH_OPENSSL_INCLUDE_DIR  its headers
# and the version of those headers, ORNITH_OPENSSL_VERSION (not cached, as
# configure prints it; the object test reads the headers again).
# OPENSSL_ROOT_DIR (variable or environment) makes both be looked for in
# that OpenSSL 3 build only; setting the two entries picks any other.

set(_ornith_openssl_hint "Install Debian's libssl-dev (scripts/install-deps.sh --example), "
    "point OPENSSL_ROOT_DIR at an OpenSSL 3 build that has libcrypto.a, or set "
    "ORNITH_LIBCRYPTO and ORNITH_OPENSSL_INCLUDE_DIR.")
set(_ornith_openssl_where)
if(OPENSSL_ROOT_DIR OR NOT "$ENV{OPENSSL_ROOT_DIR}" STREQUAL "")
  set(_ornith_openssl_where HINTS ${OPENSSL_ROOT_DIR} $ENV{OPENSSL_ROOT_DIR} NO_DEFAULT_PATH)
endif()
find_path(ORNITH_OPENSSL_INCLUDE_DIR openssl/opensslv.h ${_ornith_openssl_where}
          PATH_SUFFIXES include DOC "OpenSSL 3 headers for the embedded libcrypto.a")
find_library(ORNITH_LIBCRYPTO NAMES libcrypto.a ${_ornith_openssl_where}
             PATH_SUFFIXES lib lib64 DOC "OpenSSL 3's static libcrypto.a, embedded whole")
if(NOT ORNITH_OPENSSL_INCLUDE_DIR OR NOT ORNITH_LIBCRYPTO)
  message(FATAL_ERROR "ornith needs OpenSSL 3's static libcrypto.a and its headers; "
          "found ORNITH_LIBCRYPTO=${ORNITH_LIBCRYPTO}, "
          "ORNITH_OPENSSL_INCLUDE_DIR=${ORNITH_OPENSSL_INCLUDE_DIR}. " ${_ornith_openssl_hint})
endif()
if(NOT ORNITH_LIBCRYPTO MATCHES "\\.a$")
  message(FATAL_ERROR "ornith needs the static libcrypto.a, but ORNITH_LIBCRYPTO is "
          "${ORNITH_LIBCRYPTO}. " ${_ornith_openssl_hint})
endif()

# OPENSSL_VERSION_STR, which OpenSSL 3's opensslv.h defines ("3.0.22").
file(STRINGS ${ORNITH_OPENSSL_INCLUDE_DIR}/openssl/opensslv.h _ornith_openssl_line
     REGEX "^# *define +OPENSSL_VERSION_STR +\"[0-9.]+\"")
string(REGEX REPLACE "^.*\"([0-9.]+)\".*$" "\\1" ORNITH_OPENSSL_VERSION "${_ornith_openssl_line}")
if(NOT ORNITH_OPENSSL_VERSION OR ORNITH_OPENSSL_VERSION VERSION_LESS 3.0)
  message(FATAL_ERROR "ornith needs OpenSSL 3, but ${ORNITH_OPENSSL_INCLUDE_DIR}/openssl/"
          "opensslv.h is of another version (no OpenSSL 3 OPENSSL_VERSION_STR). "
          ${_ornith_openssl_hint})
endif()
message(STATUS "ornith: OpenSSL ${ORNITH_OPENSSL_VERSION}, ${ORNITH_LIBCRYPTO}")

# ORNITH_LIBCRYPTO_STAMP changes whenever libcrypto.a's contents do (a
# security update of libssl-dev), checked at every build; the library links
# again then (OrnithLibrary.cmake).
set(ORNITH_LIBCRYPTO_STAMP ${PROJECT_BINARY_DIR}/libcrypto.sha256)
add_custom_target(ornith_libcrypto_stamp
  COMMAND ${CMAKE_COMMAND} -DLIBCRYPTO=${ORNITH_LIBCRYPTO} -DSTAMP=${ORNITH_LIBCRYPTO_STAMP}
          -P ${PROJECT_SOURCE_DIR}/cmake/libcrypto-stamp.cmake
  BYPRODUCTS ${ORNITH_LIBCRYPTO_STAMP} VERBATIM)
unset(_ornith_openssl_hint)
unset(_ornith_openssl_where)
unset(_ornith_openssl_line)
