"""zstd: ZSTD frames, decoded by the system's libzstd (libzstd.so.1, which
Debian's libzstd-dev brings; Python 3.11 has no ZSTD of its own)."""
import ctypes

from .errors import ReadError

_lib = None


def _library():
    global _lib
    if _lib is None:
        try:
            lib = ctypes.CDLL("libzstd.so.1")
        except OSError as err:
            raise ReadError("ZSTD: cannot load libzstd.so.1 (Debian: libzstd1): %s" % err)
        lib.ZSTD_decompress.restype = ctypes.c_size_t
        lib.ZSTD_decompress.argtypes = [ctypes.c_void_p, ctypes.c_size_t,
                                        ctypes.c_void_p, ctypes.c_size_t]
        lib.ZSTD_isError.restype = ctypes.c_uint
        lib.ZSTD_isError.argtypes = [ctypes.c_size_t]
        lib.ZSTD_getErrorName.restype = ctypes.c_char_p
        lib.ZSTD_getErrorName.argtypes = [ctypes.c_size_t]
        _lib = lib
    return _lib


def decompress(src, size):
    """decompress returns the |size| bytes that the ZSTD data |src| decodes
    to. Raises ReadError if libzstd cannot be loaded, the data is damaged
    or truncated, or it decodes to any other length."""
    lib = _library()
    out = ctypes.create_string_buffer(max(size, 1))
    n = lib.ZSTD_decompress(out, size, bytes(src), len(src))
    if lib.ZSTD_isError(n):
        raise ReadError("ZSTD: %s" % lib.ZSTD_getErrorName(n).decode())
    if n != size:
        raise ReadError("ZSTD: %d bytes decoded, %d stated" % (n, size))
    return out.raw[:size]
