#!/usr/bin/env python3
"""generated_docs.py: keeps the generated blocks of the documents equal to
the results files they come from.

A generated block in a Markdown file is

    <!-- BEGIN GENERATED FROM bench/model/results/throughput.md -->
    ...the results file's contents, verbatim...
    <!-- END GENERATED -->

with the path relative to the repository root. --check (the default) exits
1 and names the document, the line and the results file of every block that
differs from its file, names a missing results file, and refuses a block
without its end, a path that leaves the repository, or a results file
that names a directory of the machine that made it (MACHINE_PATHS; so
may no file of a results/ directory). --write rewrites every
block from its file (a missing file or a malformed block is still an error,
and nothing is written then). --root DIR checks another tree (the tests use
it); documents are the *.md files under the root, build directories and
dot-directories left out. --check also runs `check` of each script in
DERIVED (files it makes from other results: the performance summary's
table and plot).
"""
import argparse
import os
import re
import subprocess
import sys

BEGIN = re.compile(r"^<!-- BEGIN GENERATED FROM (\S+) -->$")
END = "<!-- END GENERATED -->"
SKIP_DIRS = {"build", "node_modules"}
# Results files that a script makes from other results, and checks itself
# (`SCRIPT check`): --check runs each that the tree has.
DERIVED = ["scripts/performance_summary.py"]
# Directories of a machine that a generated file must not name: a results
# file says where its object was with a path relative to the repository.
MACHINE_PATHS = ("/work/", "/home/", "/root/", "/tmp/")


class Block:
    def __init__(self, doc, line, source, start, end):
        self.doc = doc          # the document's path, relative to the root
        self.line = line        # 1-based line of the BEGIN marker
        self.source = source    # the results file, relative to the root
        self.start = start      # index of the first content line
        self.end = end          # index of the END marker


def documents(root):
    for top, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("."))
        for name in sorted(files):
            if name.endswith(".md"):
                yield os.path.relpath(os.path.join(top, name), root)


def blocks(doc, lines, errors):
    """The generated blocks of one document's lines (each with its newline)."""
    found = []
    i = 0
    while i < len(lines):
        m = BEGIN.match(lines[i].rstrip("\n"))
        if not m:
            if lines[i].rstrip("\n") == END:
                errors.append(f"{doc}:{i + 1}: {END} without a BEGIN marker")
            i += 1
            continue
        j = i + 1
        while j < len(lines) and lines[j].rstrip("\n") != END \
                and not BEGIN.match(lines[j].rstrip("\n")):
            j += 1
        if j == len(lines) or lines[j].rstrip("\n") != END:
            errors.append(f"{doc}:{i + 1}: generated block from {m.group(1)} has no {END}")
            i = j
            continue
        found.append(Block(doc, i + 1, m.group(1), i + 1, j))
        i = j + 1
    return found


def source_text(root, block, errors):
    path = os.path.normpath(os.path.join(root, block.source))
    if os.path.isabs(block.source) or not path.startswith(os.path.normpath(root) + os.sep):
        errors.append(f"{block.doc}:{block.line}: {block.source} is not a path in the repository")
        return None
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError as e:
        errors.append(f"{block.doc}:{block.line}: results file {block.source}: {e.strerror}")
        return None
    if text and not text.endswith("\n"):
        text += "\n"  # the END marker starts a line of its own
    errors += [f"{block.doc}:{block.line}: {e}" for e in machine_paths(block.source, text)]
    return text


def machine_paths(name, text):
    """An error for each line of a generated file that names a directory of
    the machine that made it."""
    return [f"{name} line {k + 1} names a path of the machine that made it ({p}...)"
            for k, line in enumerate(text.splitlines()) for p in MACHINE_PATHS if p in line]


def results_files(root):
    """The files of the results directories (bench/results/, ...)."""
    for top, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("."))
        if os.path.basename(top) == "results":
            for name in sorted(files):
                yield os.path.relpath(os.path.join(top, name), root)


def first_difference(want, have):
    """The 0-based index of the first line where two texts differ."""
    w, h = want.splitlines(), have.splitlines()
    for k, (a, b) in enumerate(zip(w, h)):
        if a != b:
            return k
    return min(len(w), len(h))


def run(root, write):
    errors = []
    rewrites = {}
    count = 0
    for doc in documents(root):
        with open(os.path.join(root, doc), encoding="utf-8") as f:
            lines = f.readlines()
        new = list(lines)
        # From the last block up, so that earlier indices stay valid.
        for block in reversed(blocks(doc, lines, errors)):
            count += 1
            text = source_text(root, block, errors)
            if text is None:
                continue
            have = "".join(lines[block.start:block.end])
            if have == text:
                continue
            if write:
                new[block.start:block.end] = text.splitlines(keepends=True)
            else:
                k = first_difference(text, have)
                errors.append(f"{doc}:{block.start + k + 1}: differs from {block.source} "
                              f"(its line {k + 1}); run scripts/generated_docs.py --write")
        if new != lines:
            rewrites[doc] = new
    if not write:
        for name in results_files(root):
            with open(os.path.join(root, name), encoding="utf-8", errors="replace") as f:
                errors += machine_paths(name, f.read())
        for script in DERIVED:
            if os.path.exists(os.path.join(root, script)) and subprocess.run(
                    [sys.executable, os.path.join(root, script), "check"]).returncode != 0:
                errors.append(f"{script} check: its files are not what it makes of the results")
    if errors:
        for e in sorted(errors):
            print(e, file=sys.stderr)
        return 1
    for doc, new in rewrites.items():
        with open(os.path.join(root, doc), "w", encoding="utf-8") as f:
            f.writelines(new)
        print(f"rewrote {doc}")
    print(f"generated blocks: {count}, {'rewritten' if write else 'checked'}")
    return 0


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    mode = p.add_mutually_exclusive_group()
    mode.add_argument("--check", action="store_true", help="compare (the default)")
    mode.add_argument("--write", action="store_true", help="rewrite every block from its file")
    p.add_argument("--root", default=os.path.dirname(here), help="the repository's root")
    args = p.parse_args()
    return run(os.path.abspath(args.root), args.write)


if __name__ == "__main__":
    sys.exit(main())
