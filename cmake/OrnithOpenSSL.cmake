# OpenSSL 3's static libcrypto, whose whole API the library exports.
# OPENSSL_ROOT_DIR selects another OpenSSL 3 build.
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3.0 REQUIRED COMPONENTS Crypto)
if(NOT OPENSSL_CRYPTO_LIBRARY MATCHES "\\.a$")
  message(FATAL_ERROR "ornith needs the static libcrypto.a, found ${OPENSSL_CRYPTO_LIBRARY}")
endif()
message(STATUS "ornith: OpenSSL ${OPENSSL_VERSION}, ${OPENSSL_CRYPTO_LIBRARY}")
