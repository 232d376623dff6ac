#!/usr/bin/env python3
"""Adds components to the machine's own Debian package sources.

    debian-components.py COMPONENT...

Edits the existing entries for the release suites (bookworm and
bookworm-updates, not the security suite) in whichever form the machine has
them: deb822 files under /etc/apt/sources.list.d (*.sources) or one-line
entries in /etc/apt/sources.list. A component an entry has already is not
added twice; no entry, repository or host is added. Prints what it changed.
"""
import glob
import re
import sys

SUITE = re.compile(r"^bookworm(-updates)?$")


def deb822(text, wanted):
    out, changed = [], False
    for stanza in re.split(r"(\n\s*\n)", text):
        fields = dict(
            (m.group(1).lower(), m.group(2).split())
            for m in re.finditer(r"^([A-Za-z-]+):[ \t]*(.*)$", stanza, re.M))
        if any(SUITE.match(s) for s in fields.get("suites", [])):
            have = fields.get("components", [])
            add = [c for c in wanted if c not in have]
            if add:
                stanza = re.sub(r"^(Components:.*?)[ \t]*$",
                                lambda m: m.group(1) + " " + " ".join(add),
                                stanza, count=1, flags=re.M | re.I)
                changed = True
        out.append(stanza)
    return "".join(out), changed


def one_line(text, wanted):
    out, changed = [], False
    for line in text.splitlines(keepends=True):
        m = re.match(r"^(deb(-src)?[ \t]+(\[[^]]*\][ \t]+)?\S+[ \t]+(\S+))(.*?)(\s*)$", line)
        if m and SUITE.match(m.group(4)):
            have = m.group(5).split()
            add = [c for c in wanted if c not in have]
            if add:
                line = m.group(1) + m.group(5) + " " + " ".join(add) + m.group(6)
                changed = True
        out.append(line)
    return "".join(out), changed


def main(wanted):
    files = [(f, deb822) for f in sorted(glob.glob("/etc/apt/sources.list.d/*.sources"))]
    files.append(("/etc/apt/sources.list", one_line))
    for path, edit in files:
        try:
            with open(path) as f:
                text = f.read()
        except FileNotFoundError:
            continue
        new, changed = edit(text, wanted)
        if changed:
            with open(path, "w") as f:
                f.write(new)
            print(f"{path}: added {' '.join(wanted)} where missing")


if __name__ == "__main__":
    main(sys.argv[1:])
