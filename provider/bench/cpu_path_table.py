#!/usr/bin/env python3
"""Makes the table of ornith's CPU path against the default provider.

    cpu_path_table.py BENCH.json RESULTS.md

BENCH.json is provider_cpu_path_bench's output, run with repetitions
(--benchmark_repetitions, --benchmark_enable_random_interleaving=true,
--benchmark_out_format=json); RESULTS.md gets, per cipher and update
size, the median throughput on each provider and their ratio, with the
run's date, CPU, load and OpenSSL beside it. docs/provider.md shows
RESULTS.md (scripts/generated_docs.py --write). Exits 1 if a benchmark of
the table is missing from BENCH.json.
"""
import json
import re
import subprocess
import sys

CIPHERS = ["AES-128-CTR", "AES-192-CTR", "AES-256-CTR", "AES-128-ECB", "AES-192-ECB", "AES-256-ECB"]
SIZES = [16, 64, 256, 1024, 8192, 16384]


def medians(benchmarks):
    out = {}
    for b in benchmarks:
        m = re.match(r"^BM_(default|ornith)/([A-Z0-9-]+)/(\d+)_median$", b.get("name", ""))
        if m and not b.get("error_occurred"):
            out[(m.group(1), m.group(2), int(m.group(3)))] = b["bytes_per_second"]
    return out


def cpu_model():
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown CPU"


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    run = json.load(open(sys.argv[1]))
    got = medians(run.get("benchmarks", []))
    context = run.get("context", {})
    missing = [(p, c, n) for c in CIPHERS for n in SIZES for p in ("default", "ornith") if (p, c, n) not in got]
    if missing:
        print("cpu_path_table.py: missing from %s: %s" % (sys.argv[1], ", ".join("BM_%s/%s/%d" % m for m in missing)),
              file=sys.stderr)
        return 1
    openssl = subprocess.run(["openssl", "version"], capture_output=True, text=True).stdout.strip()
    load = ", ".join("%.1f" % x for x in context.get("load_avg", []))
    reps = max((b.get("repetitions", 0) for b in run["benchmarks"]), default=0)
    lines = [
        "| cipher | bytes per update | default provider GB/s | ornith's CPU path GB/s | ratio |",
        "|---|---|---|---|---|",
    ]
    worst = None
    for c in CIPHERS:
        for n in SIZES:
            d, o = got[("default", c, n)], got[("ornith", c, n)]
            ratio = o / d
            worst = ratio if worst is None else min(worst, ratio)
            lines.append("| %s | %d | %.2f | %.2f | %.3f |" % (c, n, d / 1e9, o / 1e9, ratio))
    lines += [
        "",
        "Lowest ratio: %.3f. Medians of %d repetitions in random interleaving, one context per "
        "cipher and provider, `EVP_EncryptUpdate` in a loop on one core; %s, %s (%d CPUs), "
        "load average %s when it started, %s." % (worst, reps, context.get("date", "?"), cpu_model(),
                                                   context.get("num_cpus", 0), load or "?", openssl),
    ]
    with open(sys.argv[2], "w") as f:
        f.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
