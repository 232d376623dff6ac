#!/usr/bin/env python3
"""The two readers of the device image agree: the PTX harness's C++ reader
(through its list_entries program) and the Python package ornith_object
list the same entries (kind, architecture, flags, payload size and SHA-256)
for each file given: the built object and the fixture fat binaries.

usage: fatbin_readers_test.py LIST_ENTRIES FILE...
Prints each file's entries and 'N passed, N failed'; exits 1 on a failure.
ornith_object comes from tools/, on the import path that CTest sets.
"""
import hashlib
import subprocess
import sys

from ornith_object import image


def python_entries(path):
    return ["%s %d %d 0x%x %d %s" % (path, e.kind, e.arch, e.flags, len(e.payload),
                                     hashlib.sha256(e.payload).hexdigest())
            for e in image.read_entries(path)]


def main(lister, files):
    passed = failed = 0
    for path in files:
        run = subprocess.run([lister, path], capture_output=True, text=True)
        cpp = run.stdout.splitlines() if run.returncode == 0 else ["error: " + run.stderr.strip()]
        python = python_entries(path)
        ok = cpp == python and python
        print(("ok   " if ok else "FAIL ") + path)
        for line in python:
            print("       " + line.split(" ", 1)[1])
        if not ok:
            print("  C++ reader:    %s\n  Python reader: %s" % (cpp, python))
        passed, failed = passed + bool(ok), failed + (not ok)
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:]))
