# cmake -DLIBCRYPTO=<libcrypto.a> -DSTAMP=<file> -P libcrypto-stamp.cmake
# Writes the SHA-256 of LIBCRYPTO to STAMP when STAMP holds another, so that
# the library, which depends on STAMP, is linked again whenever libcrypto.a
# changes. Its file time does not tell: a package installs its files with
# the package's times, older than the last build.
file(SHA256 ${LIBCRYPTO} hash)
set(old "")
if(EXISTS ${STAMP})
  file(READ ${STAMP} old)
endif()
if(NOT old STREQUAL hash)
  file(WRITE ${STAMP} ${hash})
endif()
