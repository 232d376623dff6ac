#!/usr/bin/env python3
"""Runs each benchmark program briefly on its small sizes and says what ran.

    smoke.py BENCHMARK...

Each program runs the benchmarks whose names end in a size of 16, 4096 or
65536 (optionally followed by /real_time), for a minimal time. Prints the
names it ran, and those that skipped with the reason they gave (a GPU
benchmark without a device). Fails when a program matched no benchmark, ended
with an error, or every benchmark it ran reported an error other than a
missing device.
"""
import json
import os
import subprocess
import sys
import tempfile

FILTER = "/(16|4096|65536)(/real_time)?$"


def smoke(program):
    name = os.path.basename(program)
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        run = subprocess.run([program, "--benchmark_min_time=0.001",
                              "--benchmark_filter=" + FILTER,
                              "--benchmark_out=" + out.name, "--benchmark_out_format=json"],
                             capture_output=True, text=True)
        if run.returncode != 0:
            print("%s: exited with %d\n%s%s" % (name, run.returncode, run.stdout, run.stderr))
            return False
        try:
            results = json.load(open(out.name)).get("benchmarks", [])
        except (OSError, ValueError):
            results = []
    if not results:
        print("%s: ran no benchmark (filter %s matched none)" % (name, FILTER))
        return False
    ran = [b["name"] for b in results if not b.get("error_occurred")]
    skipped = {}
    for b in results:
        if b.get("error_occurred"):
            skipped.setdefault(b.get("error_message", "error"), []).append(b["name"])
    if ran:
        print("%s: ran %d: %s" % (name, len(ran), " ".join(ran)))
    for reason, names in sorted(skipped.items()):
        print("%s: skipped %d (%s): %s" % (name, len(names), reason, " ".join(names)))
    unexpected = [r for r in skipped if "device" not in r.lower()]
    if unexpected:
        print("%s: benchmarks failed: %s" % (name, "; ".join(unexpected)))
        return False
    return True


def main(programs):
    ok = all([smoke(p) for p in programs])
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
