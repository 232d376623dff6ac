#!/usr/bin/env python3
"""Checks the built shared object: soname, needed libraries, versions, its
own exported symbols, OpenSSL's API beside them, no CUDA runtime symbol and,
for a GPU build, the device image (.nv_fatbin) and the kernels' resources.

usage: check_object.py LIB LIBCRYPTO_A EXPECTED_EXPORTS EXPECTED_KERNELS DEVICE
                       [--cuda-version V] [--resources REPORT] [--any-entry-order]
--cuda-version is the version of the nvcc that built the object (11.8.89):
the image must record that toolkit's API version and PTX ISA, which shows
that its own headers and tools made it. The image lists each architecture's
machine code before its PTX, unless --any-entry-order (toolkits whose
fatbinary call the build does not control).
Prints one line per check and 'N passed, N failed'; exits 1 on a failure.
"""
import argparse
import re
import struct
import subprocess
import sys
import tempfile

parser = argparse.ArgumentParser()
for name in ("lib", "libcrypto", "expected_path", "kernels_path", "device"):
    parser.add_argument(name)
parser.add_argument("--cuda-version")
parser.add_argument("--resources")
parser.add_argument("--any-entry-order", action="store_true")
args = parser.parse_args()
lib, libcrypto, expected_path, kernels_path, device = (
    args.lib, args.libcrypto, args.expected_path, args.kernels_path, args.device)
cuda_version, resources = args.cuda_version, args.resources
results = []

# The PTX ISA each toolkit writes, where known.
PTX_ISA = {"11.8": "7.8", "12.0": "8.0", "12.1": "8.1", "12.2": "8.2", "12.3": "8.3",
           "12.4": "8.4", "12.5": "8.5", "12.6": "8.5", "12.8": "8.7", "12.9": "8.8",
           "13.0": "9.0"}
FLAG_LZ4, FLAG_ZSTD = 0x2000, 0x8000
EIATTR_CUDA_API_VERSION = 0x37


def check(name, ok, detail=""):
    results.append(ok)
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + detail))


def lz4_block(src, size):
    """Decompresses one LZ4 block (no frame) of |size| bytes."""
    out, at = bytearray(), 0

    def length(n):  # a 4-bit length of 15 continues in the following bytes
        nonlocal at
        if n == 15:
            while True:
                b = src[at]
                at += 1
                n += b
                if b != 255:
                    break
        return n

    while at < len(src):
        token = src[at]
        at += 1
        n = length(token >> 4)
        out += src[at:at + n]
        at += n
        if at >= len(src) or len(out) >= size:
            break
        offset = src[at] | src[at + 1] << 8
        at += 2
        n = length(token & 15) + 4
        for _ in range(n):
            out.append(out[-offset])
    return bytes(out[:size])


def elf_sections(data):
    """Maps each section name of an ELF64 image to its bytes."""
    shoff = struct.unpack_from("<Q", data, 0x28)[0]
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    headers = [struct.unpack_from("<IIQQQQ", data, shoff + i * shentsize) for i in range(shnum)]
    names = headers[shstrndx]
    sections = {}
    for h in headers:
        end = data.index(b"\0", names[4] + h[0])
        sections[data[names[4] + h[0]:end].decode()] = data[h[4]:h[4] + h[5]]
    return sections


def self_bound_symbols(data):
    """Names of the symbols that an ELF64 object defines and that one of its
    dynamic relocations names, so that the loader may bind the object's own
    reference elsewhere. STB_GNU_UNIQUE symbols are left out: the loader
    keeps one of each per process by design."""
    sections = elf_sections(data)
    dynsym, dynstr = sections[".dynsym"], sections[".dynstr"]
    names = set()
    for rela in (".rela.dyn", ".rela.plt"):
        table = sections.get(rela, b"")
        for at in range(0, len(table), 24):
            index = struct.unpack_from("<Q", table, at + 8)[0] >> 32
            name, info, _, shndx = struct.unpack_from("<IBBH", dynsym, index * 24)
            if index and shndx != 0 and info >> 4 != 10:
                names.add(dynstr[name:dynstr.index(b"\0", name)].decode())
    return names


def nv_info(section):
    """The (attribute, value) pairs of an .nv.info section."""
    pairs, at = [], 0
    while at + 2 <= len(section):
        fmt, attr = section[at], section[at + 1]
        at += 2
        if fmt == 4:  # size-prefixed value
            size = struct.unpack_from("<H", section, at)[0]
            pairs.append((attr, section[at + 2:at + 2 + size]))
            at += 2 + size
        elif fmt == 3:  # 16-bit value
            pairs.append((attr, section[at:at + 2]))
            at += 2
        elif fmt == 2:  # 8-bit value
            pairs.append((attr, section[at:at + 1]))
            at += 1
        else:
            pairs.append((attr, b""))
    return pairs


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


dynamic = run("readelf", "-dW", lib)
soname = re.findall(r"\(SONAME\)\s+Library soname: \[(.*)\]", dynamic)
check("soname is libornith.so.0.1", soname == ["libornith.so.0.1"], str(soname))

needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", dynamic)
system = ["librt.so.1", "libpthread.so.0", "libdl.so.2", "libstdc++.so.6",
          "libgcc_s.so.1", "libc.so.6", "ld-linux-x86-64.so.2"]
if device == "cuda":
    check("needed libraries, in order", needed == system, str(needed))
else:  # the emulated device is one more library
    check("needed libraries, in order",
          [n for n in needed if not n.startswith("libornith_emu")] == system,
          str(needed))
check("no symbol version definitions", "VERDEF" not in dynamic)

defined = set()
weak = set()
for line in run("nm", "-D", "--defined-only", lib).splitlines():
    parts = line.split()
    if len(parts) == 3:
        defined.add(parts[2])
        if parts[1] in "WV":
            weak.add(parts[2])
crypto = set()
for line in run("nm", "-g", "--defined-only", libcrypto).splitlines():
    parts = line.split()
    if len(parts) == 3:
        crypto.add(parts[2])
own = defined - crypto
expected = set(open(expected_path).read().split())
kernels = {s for s in expected if s.startswith("_Z11AES_encrypt")}
if device == "cuda":
    check("own exports are exactly the interface", own == expected,
          "extra %s, missing %s" % (sorted(own - expected), sorted(expected - own)))
    check("six weak kernel launch entries", len(kernels) == 6 and kernels <= weak,
          str(sorted(kernels - weak)))
else:  # emulated kernels are plain host functions
    check("own exports are the interface", own - kernels == expected - kernels,
          "extra %s, missing %s" % (sorted(own - expected), sorted(expected - kernels - own)))
check("OpenSSL's API is exported", {"EVP_CIPHER_fetch", "EVP_EncryptUpdate",
                                    "ossl_is_partially_overlapping"} <= defined)
check("digit table is a unique symbol",
      any(l.split()[-2:] == ["u", "_ZZNSt8__detail18__to_chars_10_implIjEEvPcjT_E8__digits"]
          for l in run("nm", "-D", "--defined-only", lib).splitlines()))
bound = self_bound_symbols(open(lib, "rb").read())
check("no dynamic relocation names an own export", not bound & own, str(sorted(bound & own)))
check("no dynamic relocation names an OpenSSL symbol the object defines",
      not bound & crypto, "%d, e.g. %s" % (len(bound & crypto), sorted(bound & crypto)[:5]))
cuda_syms = sorted(s for s in defined if re.match(r"_*cuda", s))
check("no CUDA runtime symbol is exported", not cuda_syms, str(cuda_syms[:5]))

if device == "cuda":
    local = run("nm", lib)
    check("plain single-image registration",
          re.search(r" t __cudaRegisterFatBinaryEnd$| T __cudaRegisterFatBinaryEnd$", local, re.M)
          and "__cudaRegisterLinkedBinary" not in local)
    # The device image: a fat binary with machine code and PTX entries.
    with tempfile.TemporaryDirectory() as tmp:
        section = tmp + "/fatbin"
        run("objcopy", "-O", "binary", "--only-section=.nv_fatbin", lib, section)
        data = open(section, "rb").read()
        magic, version, header, size = struct.unpack_from("<IHHQ", data, 0)
        check("fat binary header", magic == 0xBA55ED50 and version == 1 and header == 16,
              hex(magic))
        entries, at = [], header
        while at < header + size:
            kind, entry_header, payload = struct.unpack_from("<HxxIQ", data, at)
            arch = struct.unpack_from("<I", data, at + 28)[0]
            flags = struct.unpack_from("<Q", data, at + 40)[0]
            stored = struct.unpack_from("<I", data, at + 16)[0] if flags & FLAG_LZ4 else payload
            plain = struct.unpack_from("<Q", data, at + 56)[0]
            body = data[at + entry_header:at + entry_header + stored]
            if flags & FLAG_LZ4:
                body = lz4_block(body, plain)
            entries.append((kind, arch, flags, body))
            at += entry_header + payload
        order = [(k, a) for k, a, _, _ in entries]
        archs = list(dict.fromkeys(a for _, a in order))
        pairs = [e for a in archs for e in ((2, a), (1, a))]
        if args.any_entry_order:
            check("machine code and PTX for each architecture",
                  sorted(order) == sorted(pairs), str(order))
        else:
            check("machine code, then PTX, for each architecture", order == pairs, str(order))
        check("PTX in the LZ4 block format, machine code stored plain",
              all(f & (FLAG_LZ4 | FLAG_ZSTD) == (FLAG_LZ4 if k == 1 else 0)
                  for k, _, f, _ in entries), str([hex(f) for _, _, f, _ in entries]))
        if cuda_version:
            major, minor = cuda_version.split(".")[:2]
            api = [struct.unpack("<I", v)[0]
                   for k, _, _, p in entries if k == 2
                   for name, sec in elf_sections(p).items() if name.startswith(".nv.info.")
                   for attr, v in nv_info(sec) if attr == EIATTR_CUDA_API_VERSION]
            check("image records CUDA API %s.%s" % (major, minor),
                  api and set(api) == {int(major) * 10 + int(minor)}, str(sorted(set(api))))
            headers = [re.findall(r"^\.(version|target|address_size) (\S+)", p.decode(errors="replace"), re.M)
                       for k, _, f, p in entries if k == 1]
            isa = PTX_ISA.get("%s.%s" % (major, minor))
            check("PTX ISA %s, 64-bit addresses, target per architecture" % (isa or "?"),
                  all(dict(h).get("address_size") == "64" and
                      (isa is None or dict(h).get("version") == isa) for h in headers) and
                  [dict(h).get("target") for h in headers] == ["sm_%d" % a for a in archs],
                  str(headers))
        cubins = [p for k, _, f, p in entries if k == 2 and not f & 0xA000]
        if cubins:
            cubin = tmp + "/image.cubin"
            open(cubin, "wb").write(cubins[0])
            syms = run("readelf", "-sW", cubin)
            funcs = [l.split()[-1] for l in syms.splitlines() if " FUNC " in l]
            device_kernels = open(kernels_path).read().split()
            check("image holds the six kernels", sorted(funcs) == sorted(device_kernels),
                  str(sorted(funcs)))
            tables = set(re.findall(r"OBJECT\s+\w+\s+\w+\s+\S+\s+(c?T[ed][0-4])\b", syms))
            check("image holds the ten device tables",
                  tables == {"cTe%d" % i for i in range(5)} | {"cTd%d" % i for i in range(5)},
                  str(sorted(tables)))
            check("no shared or constant memory data",
                  ".nv.shared." not in run("readelf", "-SW", cubin).replace(".nv.shared.reserved", ""))
    if resources:
        report = open(resources).read()
        functions = re.findall(r"Function properties for (\S+)\n\s*(\d+) bytes stack frame, "
                               r"(\d+) bytes spill stores, (\d+) bytes spill loads", report)
        kernel_props = [f for f in functions if f[0].startswith("_Z11AES_encrypt")]
        check("resource report covers six kernels", len(kernel_props) == 6, str(len(kernel_props)))
        check("no stack, no spills",
              all(f[1:] == ("0", "0", "0") for f in kernel_props), str(kernel_props))
        check("no shared memory", "bytes smem" not in report or
              all(m == "0" for m in re.findall(r"(\d+) bytes smem", report)))
        check("no local memory", not re.search(r"[1-9]\d* bytes lmem", report))

failed = results.count(False)
print("%d passed, %d failed" % (len(results) - failed, failed))
sys.exit(1 if failed else 0)
