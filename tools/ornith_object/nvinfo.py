"""nvinfo: the .nv.info attributes of a cubin (a CUDA ELF image)."""
import collections
import struct

from .errors import ReadError

# Value formats of an attribute.
EIFMT_NVAL, EIFMT_BVAL, EIFMT_HVAL, EIFMT_SVAL = 1, 2, 3, 4
# Attributes read here.
EIATTR_PARAM_CBANK = 0x0A
EIATTR_KPARAM_INFO = 0x17
EIATTR_CUDA_API_VERSION = 0x37

# A kernel's parameters: param_base, where they start in constant bank 0;
# params, {ordinal: (offset, size)}; api_version, the producer's CUDA
# version as major * 10 + minor (None where not recorded).
KernelInfo = collections.namedtuple("KernelInfo", "param_base params api_version")
NO_INFO = KernelInfo(None, {}, None)


def attributes(data, what):
    """attributes returns the (attribute, value) pairs of the .nv.info
    section |data| (named |what| in errors). Each attribute is a format
    byte, an attribute byte and a 16-bit field: no value, an 8- or 16-bit
    value, or the size of the bytes that follow. A value is None, an int or
    bytes. Raises ReadError for an unknown format or an attribute that runs
    past the end."""
    out, at = [], 0
    while at < len(data):
        if at + 4 > len(data):
            raise ReadError("%s: truncated attribute at 0x%x" % (what, at))
        fmt, attr, field = struct.unpack_from("<BBH", data, at)
        if fmt == EIFMT_NVAL:
            value = None
        elif fmt == EIFMT_BVAL:
            value = field & 0xFF
        elif fmt == EIFMT_HVAL:
            value = field
        elif fmt == EIFMT_SVAL:
            if at + 4 + field > len(data):
                raise ReadError("%s: attribute 0x%x at 0x%x: %d bytes run past the end"
                                % (what, attr, at, field))
            value = bytes(data[at + 4:at + 4 + field])
            at += field
        else:
            raise ReadError("%s: attribute 0x%x at 0x%x has unknown format %d"
                            % (what, attr, at, fmt))
        out.append((attr, value))
        at += 4
    return out


def _sval(value, attr, size, what):
    if not isinstance(value, bytes) or len(value) < size:
        raise ReadError("%s: attribute 0x%x is not a value of at least %d bytes" % (what, attr, size))
    return value


def kernel_infos(obj):
    """kernel_infos returns {kernel name: KernelInfo} from the per-kernel
    .nv.info.<name> sections of the cubin Elf |obj|. Raises ReadError as
    attributes does."""
    out = {}
    for s in obj.sections:
        if not s.name.startswith(".nv.info."):
            continue
        what = "%s: %s" % (obj.what, s.name)
        base, params, api = None, {}, None
        for attr, value in attributes(obj.contents(s), what):
            if attr == EIATTR_PARAM_CBANK:
                base, = struct.unpack_from("<H", _sval(value, attr, 6, what), 4)
            elif attr == EIATTR_KPARAM_INFO:
                value = _sval(value, attr, 12, what)
                ordinal, offset = struct.unpack_from("<HH", value, 4)
                params[ordinal] = (offset, struct.unpack_from("<I", value, 8)[0] >> 18)
            elif attr == EIATTR_CUDA_API_VERSION:
                api, = struct.unpack_from("<I", _sval(value, attr, 4, what), 0)
        out[s.name[len(".nv.info."):]] = KernelInfo(base, params, api)
    return out


def api_versions(obj):
    """api_versions returns the set of CUDA API versions (major * 10 +
    minor) that the kernels' .nv.info sections of the cubin Elf |obj|
    record."""
    return {i.api_version for i in kernel_infos(obj).values() if i.api_version is not None}
