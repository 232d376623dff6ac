#!/usr/bin/env python3
"""Checks the built shared object: soname, needed libraries, library search
path, versions, its own exported symbols, OpenSSL's API beside them and its
version, no CUDA runtime symbol and, for a GPU build, the device image
(.nv_fatbin) and the kernels' resources.

usage: check_object.py LIB LIBCRYPTO_A EXPECTED_EXPORTS KERNEL_INTERFACE DEVICE
                       --soname SONAME [--cuda-version V] [--resources REPORT] [--any-entry-order]
                       [--tree BUILD_DIR] [--openssl-headers DIR]
SONAME is the library's (ORNITH_SONAME of ornith.env). KERNEL_INTERFACE is
gpu/kernel_interface.txt (the kernel instances and
device tables the image must hold). --cuda-version is the version of the
nvcc that built the object (11.8.89): the image must record that toolkit's
API version and PTX ISA, which shows that its own headers and tools made
it. The image lists each architecture's machine code before its PTX,
unless --any-entry-order (toolkits whose fatbinary call the build does not
control). --tree checks the library search paths of every executable and
shared object under BUILD_DIR (check_runpaths.py). --openssl-headers is the
OpenSSL include directory the build found: the embedded libcrypto must be of
its version and, when it is Debian's libssl-dev, of the system's libssl3.
Prints one line per check and 'N passed, N failed'; exits 1 on a failure.
The object, the static libcrypto and the image are read with ornith_object
(tools/, on the import path that CTest sets).
"""
import argparse
import os
import re
import sys

from ornith_object import ReadError, elf, fatbin, image, kernels, nvinfo

import check_runpaths
import openssl_versions

# The PTX ISA each toolkit writes, where known.
PTX_ISA = {"11.8": "7.8", "12.0": "8.0", "12.1": "8.1", "12.2": "8.2", "12.3": "8.3",
           "12.4": "8.4", "12.5": "8.5", "12.6": "8.5", "12.8": "8.7", "12.9": "8.8",
           "13.0": "9.0"}
SYSTEM_LIBRARIES = ["librt.so.1", "libpthread.so.0", "libdl.so.2", "libstdc++.so.6",
                    "libgcc_s.so.1", "libc.so.6", "ld-linux-x86-64.so.2"]
DIGIT_TABLE = "_ZZNSt8__detail18__to_chars_10_implIjEEvPcjT_E8__digits"
results = []


def check(name, ok, detail=""):
    results.append(bool(ok))
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + detail))


def check_frame(lib, device, expected_soname):
    """Soname, needed libraries and symbol versions of the Elf |lib|."""
    dynamic = lib.dynamic()
    soname = [v for t, v in dynamic if t == elf.DT_SONAME]
    check(f"soname is {expected_soname}", soname == [expected_soname], str(soname))
    needed = [v for t, v in dynamic if t == elf.DT_NEEDED]
    # The emulated device is one more library, versioned like this one and
    # found beside it.
    device_libraries = [] if device == "cuda" else [
        expected_soname.replace(".so.", "_emu.so.", 1)]
    check("needed libraries, in order", needed == device_libraries + SYSTEM_LIBRARIES,
          str(needed))
    search = [(t, v) for t, v in dynamic if t in (elf.DT_RPATH, elf.DT_RUNPATH)]
    expected = [(elf.DT_RUNPATH, "$ORIGIN")] if device_libraries else []
    check("library search path: %s" % (expected[0][1] if expected else "none"),
          search == expected, str(search))
    check("no symbol version definitions", all(t != elf.DT_VERDEF for t, _ in dynamic))


def check_openssl(lib_path, libcrypto, headers):
    """The OpenSSL embedded in the object at |lib_path| is of the version of
    the |headers| found with |libcrypto|, and where that libcrypto.a is a
    Debian package's, of the version of the system's libssl3: the security
    updates the system has, the object has too."""
    try:
        mine = openssl_versions.embedded(lib_path)
        theirs = openssl_versions.headers(headers)
    except (OSError, ValueError) as err:
        check("embedded OpenSSL's and its headers' versions read", False, str(err))
        return
    check("embedded OpenSSL %s, the version of its headers" % mine, mine == theirs,
          "the headers in %s are of %s" % (headers, theirs))
    package = openssl_versions.owner(os.path.realpath(libcrypto))
    if package is None:
        print("info %s is no Debian package's: not compared with the system's libssl3"
              % libcrypto)
        return
    system = openssl_versions.package_version("libssl3")
    check("embedded OpenSSL %s is the system's libssl3 %s (%s from %s)"
          % (mine, system, os.path.basename(libcrypto), package),
          system is not None and openssl_versions.upstream(system) == mine,
          "rebuild with the system's libssl-dev (scripts/install-deps.sh brings the newest)")


def check_tree(root):
    """No executable or shared object built under |root| searches a relative
    or empty directory (the working directory) for libraries."""
    count, found = check_runpaths.faults(root)
    check("%d built objects: every search-path entry absolute or $ORIGIN" % count,
          count > 0 and not found, "; ".join(found))


def self_bound_symbols(lib):
    """Names of the symbols that the Elf |lib| defines and that one of its
    dynamic relocations names, so that the loader may bind the object's own
    reference elsewhere. STB_GNU_UNIQUE symbols are left out: the loader
    keeps one of each per process by design."""
    return {r.symbol.name for _, r in lib.dynamic_relocations()
            if r.symbol and elf.defined(r.symbol) and r.symbol.bind != elf.STB_GNU_UNIQUE}


def check_exports(lib, crypto, expected, interface, device):
    """The defined dynamic symbols of |lib| against the |expected| own
    exports and the |crypto| symbols of the static libcrypto; the kernel
    launch entries are those named after the |interface|'s template."""
    dynsym = [s for s in lib.symbols(dynamic=True) if s.name and elf.defined(s)]
    defined = {s.name for s in dynsym}
    weak = {s.name for s in dynsym if s.bind == elf.STB_WEAK}
    own = defined - crypto
    launch_entries = {s for s in expected if s.startswith(interface.mangled_prefix())}
    if device == "cuda":
        check("own exports are exactly the interface", own == expected,
              "extra %s, missing %s" % (sorted(own - expected), sorted(expected - own)))
        check("%d weak kernel launch entries" % len(interface.instances),
              len(launch_entries) == len(interface.instances) and launch_entries <= weak,
              str(sorted(launch_entries - weak)))
    else:  # emulated kernels are plain host functions
        check("own exports are the interface", own - launch_entries == expected - launch_entries,
              "extra %s, missing %s" % (sorted(own - expected),
                                        sorted(expected - launch_entries - own)))
    check("OpenSSL's API is exported", {"EVP_CIPHER_fetch", "EVP_EncryptUpdate",
                                        "ossl_is_partially_overlapping"} <= defined)
    check("digit table is a unique symbol",
          any(s.name == DIGIT_TABLE and s.bind == elf.STB_GNU_UNIQUE for s in dynsym))
    bound = self_bound_symbols(lib)
    check("no dynamic relocation names an own export", not bound & own, str(sorted(bound & own)))
    check("no dynamic relocation names an OpenSSL symbol the object defines",
          not bound & crypto, "%d, e.g. %s" % (len(bound & crypto), sorted(bound & crypto)[:5]))
    cuda_syms = sorted(s for s in defined if re.match(r"_*cuda", s))
    check("no CUDA runtime symbol is exported", not cuda_syms, str(cuda_syms[:5]))


def check_entry_order(entries, any_order):
    order = [(e.kind, e.arch) for e in entries]
    archs = list(dict.fromkeys(a for _, a in order))
    pairs = [e for a in archs for e in ((fatbin.KIND_CUBIN, a), (fatbin.KIND_PTX, a))]
    if any_order:
        check("machine code and PTX for each architecture", sorted(order) == sorted(pairs),
              str(order))
    else:
        check("machine code, then PTX, for each architecture", order == pairs, str(order))
    check("PTX in the LZ4 block format, machine code stored plain",
          all(e.compression == ("LZ4" if e.kind == fatbin.KIND_PTX else None) for e in entries),
          str([hex(e.flags) for e in entries]))
    return archs


def check_toolkit(entries, cubins, archs, cuda_version):
    """The API version and PTX header that the toolkit |cuda_version| writes."""
    major, minor = cuda_version.split(".")[:2]
    api = set().union(*(nvinfo.api_versions(c) for c in cubins))
    check("image records CUDA API %s.%s" % (major, minor),
          api == {int(major) * 10 + int(minor)}, str(sorted(api)))
    headers = [dict(re.findall(r"^\.(version|target|address_size) (\S+)", fatbin.ptx_text(e), re.M))
               for e in entries if e.kind == fatbin.KIND_PTX]
    isa = PTX_ISA.get("%s.%s" % (major, minor))
    check("PTX ISA %s, 64-bit addresses, target per architecture" % (isa or "?"),
          all(h.get("address_size") == "64" and (isa is None or h.get("version") == isa)
              for h in headers) and
          [h.get("target") for h in headers] == ["sm_%d" % a for a in archs], str(headers))


def check_cubins(cubins, interface):
    """Each machine-code entry holds the kernels and tables, no shared memory."""
    for c in cubins:
        funcs = sorted(s.name for s in c.symbols() if s.type == elf.STT_FUNC)
        check("%s holds the %d kernels" % (c.what, len(interface.instances)),
              funcs == sorted(i.name for i in interface.instances), str(funcs))
        objects = {s.name for s in c.symbols() if s.type == elf.STT_OBJECT}
        check("%s holds the %d device tables and no other data" % (c.what, len(interface.tables)),
              objects == set(interface.tables), str(sorted(objects)))
        shared = [s.name for s in c.sections if s.name.startswith(".nv.shared.")
                  and not s.name.startswith(".nv.shared.reserved")]
        check("%s: no shared or constant memory data" % c.what, not shared, str(shared))


def check_image(lib, interface, args):
    """The device image of a cuda build."""
    local = lib.symbols()
    check("plain single-image registration",
          any(s.name == "__cudaRegisterFatBinaryEnd" and elf.defined(s) and s.type == elf.STT_FUNC
              for s in local)
          and not any("__cudaRegisterLinkedBinary" in s.name for s in local))
    try:
        entries = image.entries(lib)
    except ReadError as err:
        check("device image reads", False, str(err))
        return
    check("device image reads", True)
    archs = check_entry_order(entries, args.any_entry_order)
    cubins = [elf.Elf(e.payload, "sm_%d machine code" % e.arch)
              for e in entries if e.kind == fatbin.KIND_CUBIN]
    if args.cuda_version:
        check_toolkit(entries, cubins, archs, args.cuda_version)
    check_cubins(cubins, interface)


def check_resources(path, interface):
    """ptxas's resource report for the |interface|'s kernels: no stack,
    spills, shared or local memory."""
    report = open(path).read()
    functions = re.findall(r"Function properties for (\S+)\n\s*(\d+) bytes stack frame, "
                           r"(\d+) bytes spill stores, (\d+) bytes spill loads", report)
    kernel_props = [f for f in functions if f[0].startswith(interface.mangled_prefix())]
    check("resource report covers %d kernels" % len(interface.instances),
          len(kernel_props) == len(interface.instances), str(len(kernel_props)))
    check("no stack, no spills",
          all(f[1:] == ("0", "0", "0") for f in kernel_props), str(kernel_props))
    check("no shared memory", "bytes smem" not in report or
          all(m == "0" for m in re.findall(r"(\d+) bytes smem", report)))
    check("no local memory", not re.search(r"[1-9]\d* bytes lmem", report))


def main():
    parser = argparse.ArgumentParser()
    for name in ("lib", "libcrypto", "expected_path", "interface_path", "device"):
        parser.add_argument(name)
    parser.add_argument("--soname", required=True)
    parser.add_argument("--cuda-version")
    parser.add_argument("--resources")
    parser.add_argument("--any-entry-order", action="store_true")
    parser.add_argument("--tree")
    parser.add_argument("--openssl-headers")
    args = parser.parse_args()
    interface = None
    try:
        interface = kernels.Interface(args.interface_path)
        lib = image.read_elf(args.lib)
        crypto = {s.name for _, member in elf.archive_members(args.libcrypto)
                  for s in member.symbols() if elf.exported(s)}
        check_frame(lib, args.device, args.soname)
        check_exports(lib, crypto, set(open(args.expected_path).read().split()), interface,
                      args.device)
        if args.device == "cuda":
            check_image(lib, interface, args)
        if args.tree:
            check_tree(args.tree)
        if args.openssl_headers:
            check_openssl(args.lib, args.libcrypto, args.openssl_headers)
    except ReadError as err:
        check("the kernel interface, the object and libcrypto read", False, str(err))
    if args.resources and interface:
        check_resources(args.resources, interface)
    failed = results.count(False)
    print("%d passed, %d failed" % (len(results) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
