"""lz4: the LZ4 block format (no frame), as the fat binary stores PTX."""
from .errors import ReadError


def decompress_block(src, size):
    """decompress_block returns the |size| bytes that the LZ4 block |src|
    decodes to. Raises ReadError if the block is damaged or truncated or
    decodes to any other length."""
    out = bytearray()
    i, n = 0, len(src)

    def length(base):
        nonlocal i
        if base != 15:
            return base
        while True:
            if i >= n:
                raise ReadError("LZ4: length runs past the end of the input")
            b = src[i]
            i += 1
            base += b
            if b != 255:
                return base

    while i < n:
        token = src[i]
        i += 1
        literals = length(token >> 4)
        if i + literals > n:
            raise ReadError("LZ4: literals run past the end of the input")
        out += src[i:i + literals]
        i += literals
        if i == n:
            break  # the last sequence has literals only
        if i + 2 > n:
            raise ReadError("LZ4: truncated match offset")
        offset = src[i] | src[i + 1] << 8
        i += 2
        if offset == 0 or offset > len(out):
            raise ReadError("LZ4: match offset %d outside the %d bytes decoded"
                            % (offset, len(out)))
        match = length(token & 15) + 4
        start = len(out) - offset
        chunk = out[start:start + min(offset, match)]
        out += (chunk * (match // len(chunk) + 1))[:match]
        if len(out) > size:
            raise ReadError("LZ4: output exceeds the stated %d bytes" % size)
    if len(out) != size:
        raise ReadError("LZ4: %d bytes decoded, %d stated" % (len(out), size))
    return bytes(out)
