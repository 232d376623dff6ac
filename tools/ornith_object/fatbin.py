"""fatbin: CUDA fat-binary containers (the device image) and their entries."""
import collections
import struct

from . import lz4, zstd
from .errors import ReadError

MAGIC = 0xBA55ED50
KIND_PTX, KIND_CUBIN = 1, 2
FLAG_LZ4, FLAG_ZSTD = 0x2000, 0x8000
COMPRESSION_BITS = 0xF000  # the flag bits that name a compression method
CONTAINER_HEADER, ENTRY_HEADER = 16, 64  # bytes at least, as their size fields say

# Fields of a container header and of an entry header: byte offset from the
# header's start and struct format (the names of ptx/fatbin.h).
Field = collections.namedtuple("Field", "offset format")
FIELD_MAGIC = Field(0, "<I")
FIELD_CONTAINER_VERSION = Field(4, "<H")
FIELD_CONTAINER_HEADER_SIZE = Field(6, "<H")
FIELD_CONTAINER_ENTRIES_SIZE = Field(8, "<Q")
FIELD_KIND = Field(0, "<H")
FIELD_HEADER_SIZE = Field(4, "<I")
FIELD_PAYLOAD_SIZE = Field(8, "<Q")
FIELD_COMPRESSED_SIZE = Field(16, "<I")
FIELD_ARCH = Field(28, "<I")
FIELD_FLAGS = Field(40, "<Q")
FIELD_UNCOMPRESSED_SIZE = Field(56, "<Q")

# One entry of a container. offset: of its header in the bytes read;
# stored: the bytes its payload takes as stored (compressed or not);
# payload: the decompressed bytes; compression: "LZ4", "ZSTD" or None.
Entry = collections.namedtuple("Entry", "kind arch flags offset stored payload compression")


def read_field(data, at, field):
    """read_field returns |field| of the header at offset |at| of |data|."""
    return struct.unpack_from(field.format, data, at + field.offset)[0]


def kind_name(kind):
    return {KIND_PTX: "PTX", KIND_CUBIN: "machine code"}.get(kind, "kind %d" % kind)


def _decompress(raw, flags, size, where):
    method = flags & (FLAG_LZ4 | FLAG_ZSTD)
    if method == 0:
        return raw, None
    if method == FLAG_LZ4 | FLAG_ZSTD:
        raise ReadError("%s: both LZ4 and ZSTD flags set (flags 0x%x)" % (where, flags))
    if size == 0 or size > 1 << 31:
        raise ReadError("%s: implausible uncompressed size %d" % (where, size))
    name = "LZ4" if method == FLAG_LZ4 else "ZSTD"
    try:
        out = lz4.decompress_block(raw, size) if method == FLAG_LZ4 else zstd.decompress(raw, size)
    except ReadError as err:
        raise ReadError("%s: %s payload: %s" % (where, name, err))
    return out, name


def _entry(data, e, end):
    where = "fat-binary entry at offset 0x%x" % e
    if e + ENTRY_HEADER > end:
        raise ReadError("%s: truncated header (%d of %d bytes)" % (where, end - e, ENTRY_HEADER))
    kind, header, payload, compressed, arch, flags, uncompressed = (
        read_field(data, e, f) for f in (FIELD_KIND, FIELD_HEADER_SIZE, FIELD_PAYLOAD_SIZE,
                                         FIELD_COMPRESSED_SIZE, FIELD_ARCH, FIELD_FLAGS,
                                         FIELD_UNCOMPRESSED_SIZE))
    if header < ENTRY_HEADER or header > end - e:
        raise ReadError("%s: entry header size %d" % (where, header))
    if kind not in (KIND_PTX, KIND_CUBIN):
        raise ReadError("%s: unknown kind %d" % (where, kind))
    body = e + header
    if payload > end - body:
        raise ReadError("%s: payload of %d bytes runs past the container's end" % (where, payload))
    if flags & COMPRESSION_BITS & ~(FLAG_LZ4 | FLAG_ZSTD):
        raise ReadError("%s: unknown compression flag in 0x%x" % (where, flags))
    stored = compressed if flags & (FLAG_LZ4 | FLAG_ZSTD) else payload
    if stored > payload:
        raise ReadError("%s: compressed size %d exceeds the payload of %d"
                        % (where, stored, payload))
    content, method = _decompress(data[body:body + stored], flags, uncompressed, where)
    return Entry(kind, arch, flags, e, stored, content, method), body + payload


def parse(data):
    """parse returns the entries of every fat-binary container laid end to
    end in |data| (zero bytes between them allowed), payloads decompressed.
    Raises ReadError, naming the container or entry and its offset, for a
    bad magic or version, a header or payload that runs past the end, an
    unknown kind or compression flag, or a payload that does not decompress
    to its stated size; and if there is no entry at all."""
    entries, at = [], 0
    while at < len(data):
        if data[at] == 0:
            at += 1
            continue
        where = "fat binary at offset 0x%x" % at
        if at + CONTAINER_HEADER > len(data):
            raise ReadError("%s: truncated header" % where)
        magic, version, header, size = (
            read_field(data, at, f) for f in (FIELD_MAGIC, FIELD_CONTAINER_VERSION,
                                              FIELD_CONTAINER_HEADER_SIZE,
                                              FIELD_CONTAINER_ENTRIES_SIZE))
        if magic != MAGIC:
            raise ReadError("%s: bad magic 0x%x" % (where, magic))
        if version != 1:
            raise ReadError("%s: unknown version %d" % (where, version))
        if header < CONTAINER_HEADER:
            raise ReadError("%s: header size %d" % (where, header))
        begin, end = at + header, at + header + size
        if end > len(data):
            raise ReadError("%s: entries (%d bytes) run past the end (%d bytes)"
                            % (where, size, len(data)))
        e = begin
        while e < end:
            entry, e = _entry(data, e, end)
            entries.append(entry)
        at = end
    if not entries:
        raise ReadError("fat binary: no entries")
    return entries


def ptx_text(entry):
    """ptx_text returns a PTX entry's payload as text, without trailing NULs."""
    return entry.payload.rstrip(b"\0").decode("latin-1")
