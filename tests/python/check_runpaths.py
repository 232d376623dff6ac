#!/usr/bin/env python3
"""Checks the library search paths (DT_RUNPATH, DT_RPATH) of every ELF
executable and shared object under the given files and directories: each
entry must be an absolute directory or start with $ORIGIN. An empty entry
(a leading, trailing or doubled ':') or a relative one makes the loader
search the working directory, so a library planted where a program is
started would be loaded into it.

usage: check_runpaths.py PATH...
Prints one line per PATH and 'N passed, N failed'; exits 1 on a failure.
Symbolic links are not followed (each object is checked once, as a file).
The objects are read with ornith_object (tools/, on the import path that
CTest sets).
"""
import os
import struct
import sys

from ornith_object import ReadError, elf

ET_EXEC, ET_DYN = 2, 3


def bad_entries(obj):
    """bad_entries returns the search-path entries of the Elf |obj| that are
    neither absolute nor relative to $ORIGIN, as 'RUNPATH [entry]'."""
    names = {elf.DT_RPATH: "RPATH", elf.DT_RUNPATH: "RUNPATH"}
    try:
        dynamic = obj.dynamic()
    except ReadError:
        return []  # a static executable searches nothing
    return ["%s [%s]" % (names[tag], entry) for tag, value in dynamic if tag in names
            for entry in value.split(":")
            if not (entry.startswith("/") or entry.split("/")[0] in ("$ORIGIN", "${ORIGIN}"))]


def is_linked_object(path):
    """Whether |path| is a regular file holding an ELF executable or shared
    object (not a relocatable object or a link)."""
    if os.path.islink(path) or not os.path.isfile(path):
        return False
    with open(path, "rb") as f:
        head = f.read(18)
    return (len(head) == 18 and head[:4] == b"\x7fELF" and
            struct.unpack_from("<H", head, 16)[0] in (ET_EXEC, ET_DYN))


def linked_objects(root):
    """linked_objects returns the ELF executables and shared objects at or
    under |root|, sorted."""
    if not os.path.isdir(root):
        return [root] if is_linked_object(root) else []
    return sorted(os.path.join(d, f) for d, _, files in os.walk(root) for f in files
                  if is_linked_object(os.path.join(d, f)))


def faults(root):
    """faults returns (number of objects, ['path: RUNPATH [entry]', ...])
    for the objects at or under |root|. Raises ReadError for an object that
    cannot be read."""
    objects = linked_objects(root)
    return len(objects), ["%s: %s" % (os.path.relpath(p, root) if p != root else p, bad)
                          for p in objects for bad in bad_entries(elf.Elf(elf.read_file(p), p))]


def main():
    failed = 0
    for root in sys.argv[1:]:
        try:
            count, found = faults(root)
        except ReadError as err:
            count, found = 0, [str(err)]
        ok = count > 0 and not found
        failed += not ok
        print(("ok   " if ok else "FAIL ") +
              "%s: %d objects, every search-path entry absolute or $ORIGIN" % (root, count) +
              ("" if ok else ": " + ("; ".join(found) if found else "no ELF object found")))
    print("%d passed, %d failed" % (len(sys.argv) - 1 - failed, failed))
    return 1 if failed or len(sys.argv) < 2 else 0


if __name__ == "__main__":
    sys.exit(main())
