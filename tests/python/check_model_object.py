#!/usr/bin/env python3
"""Checks that the library built for the GPU model is the shipped library
with the shared CUDA runtime: the same device image, entry by entry (kind,
architecture, flags and decompressed payload, so the same PTX), the same
exported symbols apart from none of the runtime's, and the same needed
libraries plus libcudart.so.11.0.

usage: check_model_object.py SHIPPED MODEL
Prints one line per check and exits 1 on a failure. Read with ornith_object
(tools/, on the import path that CTest sets).
"""
import sys

from ornith_object import ReadError, elf, fatbin, image

failed = []


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + detail))
    if not ok:
        failed.append(name)


def describe(entry):
    return (fatbin.kind_name(entry.kind), entry.arch, entry.flags, entry.payload)


def exports(obj):
    return {s.name for s in obj.symbols(dynamic=True) if s.name and elf.defined(s)}


def needed(obj):
    return [v for t, v in obj.dynamic() if t == elf.DT_NEEDED]


def main(shipped_path, model_path):
    shipped, model = image.read_elf(shipped_path), image.read_elf(model_path)
    a, b = image.entries(shipped), image.entries(model)
    check("same device image entries (%d)" % len(a),
          [describe(e) for e in a] == [describe(e) for e in b],
          "shipped %s, model %s" % ([describe(e)[:3] for e in a], [describe(e)[:3] for e in b]))
    ptx = [fatbin.ptx_text(e) for e in a if e.kind == fatbin.KIND_PTX]
    check("the image holds PTX (%s)" % ", ".join(t.split(".target")[1].split()[0] for t in ptx
                                                if ".target" in t),
          len(ptx) > 0)
    extra, missing = exports(model) - exports(shipped), exports(shipped) - exports(model)
    check("same exported symbols", not extra and not missing,
          "extra %s, missing %s" % (sorted(extra)[:10], sorted(missing)[:10]))
    want = needed(shipped)
    got = needed(model)
    check("needed libraries: the shipped ones and libcudart.so.11.0",
          sorted(got) == sorted(want + ["libcudart.so.11.0"]), "shipped %s, model %s" % (want, got))
    print("%d failed" % len(failed))
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    try:
        sys.exit(main(sys.argv[1], sys.argv[2]))
    except ReadError as err:
        print("FAIL %s" % err)
        sys.exit(1)
