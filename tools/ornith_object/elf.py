"""elf: little-endian ELF64 files (the shared object, a cubin, the members
of a static library): sections, symbol tables, relocations and the dynamic
section."""
import collections
import struct

from .errors import ReadError

SHT_SYMTAB, SHT_STRTAB, SHT_RELA, SHT_NOBITS, SHT_REL, SHT_DYNSYM = 2, 3, 4, 8, 9, 11
SHN_UNDEF = 0
STB_LOCAL, STB_GLOBAL, STB_WEAK, STB_GNU_UNIQUE = 0, 1, 2, 10
STT_OBJECT, STT_FUNC = 1, 2
DT_NEEDED, DT_SONAME, DT_RPATH, DT_RUNPATH, DT_VERDEF = 1, 14, 15, 29, 0x6FFFFFFC

Section = collections.namedtuple(
    "Section", "index name type flags addr offset size link info entsize")
Symbol = collections.namedtuple("Symbol", "name value size bind type shndx")
Relocation = collections.namedtuple("Relocation", "offset type symbol addend")


class Elf:
    """Elf reads the ELF64 file |data|, named |what| in errors. Raises
    ReadError for anything but a little-endian ELF64 file or a section
    header table that does not fit in it."""

    def __init__(self, data, what):
        self.data, self.what = data, what
        if len(data) < 64 or data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
            raise ReadError("%s: not a little-endian ELF64 file" % what)
        shoff, = struct.unpack_from("<Q", data, 0x28)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
        if shentsize != 64 or shoff + 64 * shnum > len(data) or shstrndx >= shnum:
            raise ReadError("%s: bad section header table" % what)
        raw = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + 64 * k) for k in range(shnum)]
        names = raw[shstrndx]
        self.sections = [
            Section(k, self._string(names[4], names[5], name, "section name"), typ, flags,
                    addr, off, size, link, info, entsize)
            for k, (name, typ, flags, addr, off, size, link, info, _, entsize) in enumerate(raw)]

    def _string(self, table_offset, table_size, at, what):
        if at >= table_size:
            raise ReadError("%s: %s at 0x%x lies outside its string table" % (self.what, what, at))
        start = table_offset + at
        end = self.data.find(b"\0", start, table_offset + table_size)
        if end < 0:
            raise ReadError("%s: unterminated %s at 0x%x" % (self.what, what, at))
        return self.data[start:end].decode("utf-8", "replace")

    def section(self, name):
        """section returns the first section called |name|, or None."""
        return next((s for s in self.sections if s.name == name), None)

    def contents(self, s):
        """contents returns the bytes of section |s|. Raises ReadError for a
        section without data or one that runs past the end of the file."""
        if s.type == SHT_NOBITS:
            raise ReadError("%s: section %s has no data" % (self.what, s.name))
        if s.offset + s.size > len(self.data):
            raise ReadError("%s: section %s runs past the end of the file" % (self.what, s.name))
        return self.data[s.offset:s.offset + s.size]

    def _link(self, s):
        if s.link >= len(self.sections):
            raise ReadError("%s: section %s links to section %d, which does not exist"
                            % (self.what, s.name, s.link))
        return self.sections[s.link]

    def _symbols_of(self, table):
        strings = self._link(table)
        data = self.contents(table)
        out = []
        for at in range(0, len(data) - 23, 24):
            name, info, _, shndx, value, size = struct.unpack_from("<IBBHQQ", data, at)
            out.append(Symbol(self._string(strings.offset, strings.size, name, "symbol name"),
                              value, size, info >> 4, info & 15, shndx))
        return out

    def symbols(self, dynamic=False):
        """symbols returns the entries of the symbol table (.symtab), or of
        the dynamic symbol table with |dynamic|; [] if there is none."""
        kind = SHT_DYNSYM if dynamic else SHT_SYMTAB
        table = next((s for s in self.sections if s.type == kind), None)
        return self._symbols_of(table) if table else []

    def relocations(self, s):
        """relocations returns the entries of the REL or RELA section |s|,
        each with its Symbol (None for none)."""
        symbols = self._symbols_of(self._link(s)) if s.link else []
        step = 24 if s.type == SHT_RELA else 16
        data = self.contents(s)
        out = []
        for at in range(0, len(data) - step + 1, step):
            offset, info = struct.unpack_from("<QQ", data, at)
            addend = struct.unpack_from("<q", data, at + 16)[0] if s.type == SHT_RELA else 0
            index = info >> 32
            if index >= max(len(symbols), 1):
                raise ReadError("%s: relocation at 0x%x in %s names symbol %d of %d"
                                % (self.what, offset, s.name, index, len(symbols)))
            out.append(Relocation(offset, info & 0xFFFFFFFF, symbols[index] if index else None,
                                  addend))
        return out

    def relocated_words(self, target):
        """relocated_words returns {offset: symbol name} of the relocations
        that apply to section |target| ("" for a relocation without symbol)."""
        return {r.offset: r.symbol.name if r.symbol else ""
                for s in self.sections if s.type in (SHT_RELA, SHT_REL) and s.info == target.index
                for r in self.relocations(s)}

    def dynamic_relocations(self):
        """dynamic_relocations returns (section name, Relocation) for every
        entry of .rela.dyn and .rela.plt."""
        return [(s.name, r) for s in self.sections if s.name in (".rela.dyn", ".rela.plt")
                for r in self.relocations(s)]

    def dynamic(self):
        """dynamic returns the (tag, value) entries of .dynamic, up to
        DT_NULL; a string-valued entry as its string. Raises ReadError if
        there is no .dynamic section."""
        s = self.section(".dynamic")
        if s is None:
            raise ReadError("%s: no .dynamic section" % self.what)
        strings = self._link(s)
        data = self.contents(s)
        out = []
        for at in range(0, len(data) - 15, 16):
            tag, value = struct.unpack_from("<qQ", data, at)
            if tag == 0:
                break
            if tag in (DT_NEEDED, DT_SONAME, DT_RPATH, DT_RUNPATH):
                value = self._string(strings.offset, strings.size, value, "dynamic string")
            out.append((tag, value))
        return out


def read_file(path):
    """read_file returns the bytes of |path|. Raises ReadError naming the
    file if it cannot be read."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as err:
        raise ReadError("%s: %s" % (path, err.strerror))


def archive_members(path):
    """archive_members returns (member name, Elf) for each ELF object of
    the ar archive at |path| (a static library). Raises ReadError for a
    file that is not such an archive or a member that runs past its end."""
    data = read_file(path)
    if not data.startswith(b"!<arch>\n"):
        raise ReadError("%s: not an ar archive" % path)
    at, long_names, out = 8, b"", []
    while at + 60 <= len(data):
        header = data[at:at + 60]
        name = header[:16].decode("latin-1").rstrip()
        try:
            size = int(header[48:58].decode("latin-1"))
        except ValueError:
            raise ReadError("%s: bad member header at 0x%x" % (path, at))
        body = at + 60
        if body + size > len(data):
            raise ReadError("%s: member %s at 0x%x runs past the end" % (path, name, at))
        content = data[body:body + size]
        if name == "//":
            long_names = content
        elif name.startswith("/") and name[1:].isdigit():
            start = int(name[1:])
            name = long_names[start:long_names.index(b"/\n", start)].decode("latin-1")
        if content.startswith(b"\x7fELF"):
            out.append((name.rstrip("/"), Elf(content, "%s(%s)" % (path, name.rstrip("/")))))
        at = body + size + (size & 1)
    return out


def defined(symbol):
    """defined tells whether |symbol| is defined in its object."""
    return symbol.shndx != SHN_UNDEF


def exported(symbol):
    """exported tells whether |symbol| is defined and visible outside its
    object (global, weak or unique binding)."""
    return defined(symbol) and symbol.bind in (STB_GLOBAL, STB_WEAK, STB_GNU_UNIQUE)
