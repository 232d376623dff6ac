"""image: the device image of a built shared object or static library."""
from . import elf, fatbin
from .errors import ReadError

SECTION = ".nv_fatbin"


def read_elf(path):
    """read_elf returns the Elf of the file at |path|. Raises ReadError if
    it cannot be read or is not ELF64."""
    return elf.Elf(elf.read_file(path), path)


def entries(obj):
    """entries returns the fat-binary entries of the Elf |obj|'s device
    image. Raises ReadError if it has none (not a cuda build) or the image
    cannot be read."""
    s = obj.section(SECTION)
    if s is None:
        raise ReadError("%s: no device image (no %s section; not a cuda build?)"
                        % (obj.what, SECTION))
    try:
        return fatbin.parse(obj.contents(s))
    except ReadError as err:
        raise ReadError("%s: %s: %s" % (obj.what, SECTION, err))


def read_entries(path):
    """read_entries returns the fat-binary entries of |path|: a shared
    object's device image, those of a static library's members that hold
    one, or a bare fat binary (nvcc -fatbin). Raises ReadError as entries
    does."""
    data = elf.read_file(path)
    if data.startswith(b"\x7fELF"):
        return entries(elf.Elf(data, path))
    if data.startswith(b"!<arch>\n"):
        members = [obj for _, obj in elf.archive_members(path) if obj.section(SECTION)]
        if not members:
            raise ReadError("%s: no member with a device image (%s)" % (path, SECTION))
        return [e for obj in members for e in entries(obj)]
    try:
        return fatbin.parse(data)
    except ReadError as err:
        raise ReadError("%s: %s" % (path, err))
