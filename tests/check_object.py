#!/usr/bin/env python3
"""Checks the built shared object: soname, needed libraries, versions, its
own exported symbols, OpenSSL's API beside them, no CUDA runtime symbol and,
for a GPU build, the device image (.nv_fatbin) and the kernels' resources.

usage: check_object.py LIB LIBCRYPTO_A EXPECTED_EXPORTS EXPECTED_KERNELS DEVICE
                       [RESOURCE_REPORT]
Prints one line per check and 'N passed, N failed'; exits 1 on a failure.
"""
import re
import struct
import subprocess
import sys
import tempfile

lib, libcrypto, expected_path, kernels_path, device = sys.argv[1:6]
resources = sys.argv[6] if len(sys.argv) > 6 else None
results = []


def check(name, ok, detail=""):
    results.append(ok)
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + detail))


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
cuda_syms = sorted(s for s in defined if re.match(r"_*cuda", s))
check("no CUDA runtime symbol is exported", not cuda_syms, str(cuda_syms[:5]))

if device == "cuda":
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
            entries.append((kind, arch, flags, data[at + entry_header:at + entry_header + payload]))
            at += entry_header + payload
        kinds = sorted((k, a) for k, a, _, _ in entries)
        archs = sorted({a for _, a in kinds})
        check("one machine-code and one PTX entry per architecture",
              kinds == sorted([(1, a) for a in archs] + [(2, a) for a in archs]), str(kinds))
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
