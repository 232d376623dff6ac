"""Unit tests of the object reader on small made-up inputs: LZ4 and ZSTD
payloads, fat-binary containers good and damaged, .nv.info attributes, ELF
and ar files that are not what they should be; the kernel's interface file.
CTest puts tools/ on the import path and names the interface file in
ORNITH_KERNEL_INTERFACE."""
import ctypes
import os
import struct
import tempfile
import unittest

from ornith_object import ReadError, elf, fatbin, kernels, lz4, nvinfo, zstd


def zstd_compress(data):
    lib = ctypes.CDLL("libzstd.so.1")
    lib.ZSTD_compress.restype = ctypes.c_size_t
    lib.ZSTD_compress.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p,
                                  ctypes.c_size_t, ctypes.c_int]
    out = ctypes.create_string_buffer(len(data) + 64)
    n = lib.ZSTD_compress(out, len(out), data, len(data), 3)
    return out.raw[:n]


class Lz4(unittest.TestCase):
    def test_literals_only(self):
        self.assertEqual(lz4.decompress_block(b"\x50hello", 5), b"hello")

    def test_overlapping_match_repeats(self):
        # "ab", then a 10-byte match at offset 2, then the last literal "!".
        data = bytes([0x26]) + b"ab" + b"\x02\x00" + bytes([0x10]) + b"!"
        self.assertEqual(lz4.decompress_block(data, 13), b"ab" * 6 + b"!")

    def test_long_lengths(self):
        # 20 literals (15 + 5), then a match of 4 + 15 + 255 + 1 bytes.
        lits = bytes(range(65, 85))
        data = bytes([0xFF, 5]) + lits + b"\x14\x00" + bytes([255, 1]) + b"\x10."
        out = lz4.decompress_block(data, 20 + 275 + 1)
        self.assertEqual(out[:20], lits)
        self.assertEqual(out[20:295], (lits * 14)[:275])
        self.assertEqual(out[-1:], b".")

    def test_damaged_input(self):
        for data, size in ((b"\x50hel", 5), (b"\x14ab\x09\x00", 8), (b"\x50hello", 6),
                           (b"\xf0", 20), (b"\x26ab\x02", 13)):
            with self.assertRaises(ReadError, msg=repr(data)):
                lz4.decompress_block(data, size)


class Zstd(unittest.TestCase):
    def test_round_trip_and_damage(self):
        text = b".version 7.8\n" * 100
        packed = zstd_compress(text)
        self.assertEqual(zstd.decompress(packed, len(text)), text)
        for data, size, message in ((packed[:len(packed) // 2], len(text), "ZSTD: "),
                                    (packed, len(text) + 1, "decoded, %d stated" % (len(text) + 1)),
                                    (b"not zstd", 4, "ZSTD: ")):
            with self.assertRaisesRegex(ReadError, message):
                zstd.decompress(data, size)


def entry(kind, flags, payload, size=0, stored=None, arch=52, header=64):
    """A fat-binary entry: its 64-byte header (|header| as its size field)
    and |payload|."""
    h = bytearray(64)
    struct.pack_into("<HxxIQ", h, 0, kind, header, len(payload))
    struct.pack_into("<I", h, 16, len(payload) if stored is None else stored)
    struct.pack_into("<I", h, 28, arch)
    struct.pack_into("<Q", h, 40, flags)
    struct.pack_into("<Q", h, 56, size)
    return bytes(h) + payload


def container(*entries, magic=fatbin.MAGIC, version=1, extra=0):
    body = b"".join(entries)
    return struct.pack("<IHHQ", magic, version, 16, len(body) + extra) + body


PTX_LZ4 = entry(fatbin.KIND_PTX, fatbin.FLAG_LZ4, b"\x50hello\0\0", size=5, stored=6)
CUBIN = entry(fatbin.KIND_CUBIN, 0, b"\x7fELFcode")


class FatBinary(unittest.TestCase):
    def test_entries_of_every_container(self):
        text = b"PTX text " * 20
        ptx_zstd = entry(fatbin.KIND_PTX, fatbin.FLAG_ZSTD, zstd_compress(text), size=len(text),
                         arch=75)
        data = container(PTX_LZ4, CUBIN) + bytes(8) + container(ptx_zstd) + bytes(3)
        got = [(e.kind, e.arch, e.payload, e.compression) for e in fatbin.parse(data)]
        self.assertEqual(got, [(fatbin.KIND_PTX, 52, b"hello", "LZ4"),
                               (fatbin.KIND_CUBIN, 52, b"\x7fELFcode", None),
                               (fatbin.KIND_PTX, 75, text, "ZSTD")])

    def test_damage_is_an_error_naming_the_place(self):
        lz4_at = 16  # the first entry's header
        cases = [
            (container(PTX_LZ4, magic=0x12345678), "at offset 0x0: bad magic 0x12345678"),
            (container(PTX_LZ4, version=2), "at offset 0x0: unknown version 2"),
            (container(PTX_LZ4, extra=64), "at offset 0x0: entries .* run past the end"),
            (container(PTX_LZ4)[:40], "at offset 0x0: entries .* run past the end"),
            (container(PTX_LZ4)[:10], "at offset 0x0: truncated header"),
            (bytes(16), "no entries"),
            (container(PTX_LZ4) + container(CUBIN, magic=1), "at offset 0x%x: bad magic" % 88),
            (container(entry(7, 0, b"x")), "entry at offset 0x%x: unknown kind 7" % lz4_at),
            (container(entry(fatbin.KIND_PTX, 0x4000, b"x")), "unknown compression flag in 0x4000"),
            (container(entry(fatbin.KIND_PTX, fatbin.FLAG_LZ4 | fatbin.FLAG_ZSTD, b"x", size=1)),
             "both LZ4 and ZSTD"),
            (container(entry(fatbin.KIND_PTX, fatbin.FLAG_LZ4, b"\x50hello", size=5, stored=3)),
             "entry at offset 0x%x: LZ4 payload: LZ4: literals run past" % lz4_at),
            (container(entry(fatbin.KIND_PTX, fatbin.FLAG_LZ4, b"\x50hello", size=5, stored=9)),
             "compressed size 9 exceeds the payload of 6"),
            (container(entry(fatbin.KIND_PTX, fatbin.FLAG_ZSTD, b"damaged", size=5)),
             "entry at offset 0x%x: ZSTD payload: ZSTD: " % lz4_at),
            (container(entry(fatbin.KIND_PTX, fatbin.FLAG_LZ4, b"\x50hello", size=0)),
             "implausible uncompressed size 0"),
            (container(entry(fatbin.KIND_PTX, 0, b"x", header=32)), "entry header size 32"),
            (struct.pack("<IHHQ", fatbin.MAGIC, 1, 16, 40) + CUBIN[:40],
             "entry at offset 0x10: truncated header"),
        ]
        for data, message in cases:
            with self.subTest(message):
                with self.assertRaisesRegex(ReadError, message):
                    fatbin.parse(data)


class NvInfo(unittest.TestCase):
    def test_formats(self):
        data = (bytes([1, 0x30, 0, 0]) + bytes([2, 0x11, 7, 0]) + bytes([3, 0x19, 0x28, 0])
                + bytes([4, 0x37, 4, 0]) + struct.pack("<I", 118))
        self.assertEqual(nvinfo.attributes(data, "x"),
                         [(0x30, None), (0x11, 7), (0x19, 0x28), (0x37, struct.pack("<I", 118))])

    def test_damage(self):
        for data, message in ((bytes([4, 0x37, 8, 0, 1, 2]), "8 bytes run past the end"),
                              (bytes([9, 0x37, 0, 0]), "unknown format 9"),
                              (bytes([1, 0x30, 0]), "truncated attribute at 0x0")):
            with self.subTest(message), self.assertRaisesRegex(ReadError, "x: .*" + message):
                nvinfo.attributes(data, "x")


class Files(unittest.TestCase):
    def test_not_elf_not_archive(self):
        with tempfile.NamedTemporaryFile() as f:
            f.write(b"!<arch>\n" + b"member.o/       0           0     0     644     99        `\n")
            f.flush()
            with self.assertRaisesRegex(ReadError, "member.o/ at 0x8 runs past the end"):
                elf.archive_members(f.name)
            with self.assertRaisesRegex(ReadError, "not a little-endian ELF64 file"):
                elf.Elf(open(f.name, "rb").read(), f.name)
        with self.assertRaisesRegex(ReadError, "/nonexistent: No such file"):
            elf.read_file("/nonexistent")
        with self.assertRaisesRegex(ReadError, "bad section header table"):
            elf.Elf(b"\x7fELF\x02\x01" + bytes(58), "short")


class Interface(unittest.TestCase):
    def test_the_interface_file(self):
        i = kernels.Interface(os.environ["ORNITH_KERNEL_INTERFACE"])
        self.assertEqual(len(i.instances), 6)
        self.assertEqual({(x.mode, x.rounds) for x in i.instances},
                         {(m, r) for m in ("CTR", "ECB") for r in (10, 12, 14)})
        self.assertEqual(i.parameter("round_keys"), 2)
        self.assertTrue(all(x.name.startswith(i.mangled_prefix()) for x in i.instances))

    def test_unknown_keyword(self):
        with tempfile.NamedTemporaryFile("w", suffix=".txt") as f:
            f.write("threads_per_block 512\nblocksize 3\n")
            f.flush()
            with self.assertRaisesRegex(ReadError, ":2: unknown keyword blocksize"):
                kernels.Interface(f.name)


if __name__ == "__main__":
    unittest.main()
