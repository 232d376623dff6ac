#!/usr/bin/env python3
"""performance_summary.py: the performance summary of docs/performance.md,
a table and a plot of AES-CTR GB/s against message size, made from the
results files.

    scripts/performance_summary.py measure-cpu [--seconds S]
    scripts/performance_summary.py write
    scripts/performance_summary.py check

measure-cpu runs `openssl speed -evp aes-{128,192,256}-ctr -bytes N` (the
system's OpenSSL, its default provider: AES-NI where the CPU has it) for
each of CPU_SIZES and writes bench/results/openssl_speed.json, with the
date, the CPU, its load before and after, and the OpenSSL version.

write makes, from that file and the GPU model's steady-state results
(bench/model/results/steady.json; GB/s by model_throughput.py's formula, at
each configuration's core clock), bench/results/performance_summary.md (the
table that docs/performance.md shows between its generated-table markers:
run scripts/generated_docs.py --write after it), the README's one line of
it (bench/results/performance_line.md) and
docs/performance-summary.png, which records the SHA-256 of the data it was
drawn from in its metadata (the key DIGEST_KEY). check exits 1 when either
file is not what write makes of the results now (the table compared whole,
the plot by that digest); scripts/generated_docs.py --check runs it.

The kernels: the library's, the bitsliced one (kernel "bitsliced" in the
results; "not yet measured" while it has no runs) and the peer, the best
shared-table kernel. The end-to-end bound of a user whose data is in host
memory is worked out on paper from each configuration's PCIe link (PCIE,
an assumption, stated in the table).
"""
import argparse
import datetime
import hashlib
import json
import os
import platform
import re
import subprocess
import sys
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench", "model"))
import model_throughput as mt  # noqa: E402  the GB/s formula and the series' states

STEADY = "bench/model/results/steady.json"
CPU = "bench/results/openssl_speed.json"
TABLE = "bench/results/performance_summary.md"
LINE = "bench/results/performance_line.md"  # the README's one line
PLOT = "docs/performance-summary.png"
DIGEST_KEY = "ornith-data-sha256"
BITS = (128, 192, 256)
CPU_SIZES = (16384, 1048576, 67108864)
KERNELS = (("library", "library kernel"), ("bitsliced", "bitsliced kernel"),
           ("shared", "best shared-table peer"))
LIBRARY_KERNELS = ("library", "bitsliced")
# Each configuration's host link, an assumption: the GPU the configuration
# approximates (GeForce RTX 2060, TITAN X Pascal) sits on PCIe 3.0 x16:
# 8 GT/s x 16 lanes x 128/130 = 15.75 GB/s each way before packet overhead;
# pinned copies reach about 12 GB/s of it.
PCIE = {"SM75_RTX2060": ("PCIe 3.0 x16", 12.0), "SM6_TITANX": ("PCIe 3.0 x16", 12.0)}


def path(rel):
    return os.path.join(ROOT, rel)


def size(n):
    for unit, scale in (("MiB", 2**20), ("KiB", 2**10)):
        if n >= scale:
            v = n / scale
            return ("%d %s" if v == int(v) else "%.2f %s") % (v, unit)
    return "%d B" % n


# --- measure-cpu -----------------------------------------------------------

def cpu_model():
    """The CPU's model and count, and whether it has AES-NI."""
    with open("/proc/cpuinfo") as f:
        info = f.read()
    names = re.findall(r"^model name\s*:\s*(.*)$", info, re.M)
    flags = re.search(r"^flags\s*:(.*)$", info, re.M)
    return ("%s, %d CPUs" % (names[0] if names else platform.processor(), os.cpu_count()),
            bool(flags and " aes " in flags.group(1) + " "))


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def measure_cpu(seconds):
    before = load()
    results = []
    for bits in BITS:
        for n in CPU_SIZES:
            out = subprocess.run(["openssl", "speed", "-mr", "-seconds", str(seconds), "-bytes",
                                  str(n), "-evp", "aes-%d-ctr" % bits],
                                 capture_output=True, text=True, check=True).stdout
            m = re.search(r"^\+F:\d+:AES-%d-CTR:([\d.]+)$" % bits, out, re.M)
            if not m:
                raise SystemExit("performance_summary.py: no result line in openssl speed's "
                                 "output:\n" + out)
            results.append(dict(bits=bits, bytes=n, gb_per_s=round(float(m.group(1)) / 1e9, 3)))
            print("AES-%d-CTR, %s: %.2f GB/s" % (bits, size(n), results[-1]["gb_per_s"]))
    version = subprocess.run(["openssl", "version"], capture_output=True, text=True,
                             check=True).stdout.split(" (")[0].strip()
    cpu, aes_ni = cpu_model()
    saved = dict(date=datetime.date.today().isoformat(), cpu=cpu, aes_ni=aes_ni,
                 load_before=before, load_after=load(), openssl=version,
                 command="openssl speed -mr -seconds %d -bytes N -evp aes-BITS-ctr" % seconds,
                 results=results)
    with open(path(CPU), "w") as f:
        json.dump(saved, f, indent=1)
        f.write("\n")
    print("written: %s" % CPU)


# --- the data --------------------------------------------------------------

def gpu_series(runs, config, kernel, bits):
    """One kernel's CTR launches on a configuration: [(bytes, GB/s)] by
    waves, and its series_figure (steady state, or not)."""
    by_waves, _ = mt.steady_of(runs, (config, kernel, "ctr", bits))
    points = [(r["blocks"] * 16, round(r["gb_per_s"], 3)) for _, r in sorted(by_waves.items())]
    return points, mt.series_figure(runs, (config, kernel, "ctr", bits))


def data():
    """Everything the table and the plot show, as plain values."""
    with open(path(STEADY)) as f:
        runs = json.load(f)["runs"]
    for r in runs:
        mt.figures(r)  # cycles per block and GB/s from the simulated cycles
    with open(path(CPU)) as f:
        cpu = json.load(f)
    configs = mt.project_facts()["ORNITH_MODEL_CONFIGS"].split(",")
    out = dict(configs=[], cpu=dict(cpu=cpu["cpu"], aes_ni=cpu["aes_ni"], date=cpu["date"],
                                    openssl=cpu["openssl"],
                                    load_before=cpu["load_before"], load_after=cpu["load_after"],
                                    command=cpu["command"], results=cpu["results"]))
    for config in configs:
        clock = next(r["clock_mhz"] for r in runs if r["config"] == config)
        link, usable = PCIE[config]
        entry = dict(config=config, clock_mhz=clock, link=link, link_gb_per_s=usable,
                     kernels=[])
        for kernel, label in KERNELS:
            series = []
            for bits in BITS:
                points, fig = gpu_series(runs, config, kernel, bits)
                series.append(dict(bits=bits, points=points, state=fig["state"],
                                   waves=fig.get("waves"),
                                   gb_per_s=round(fig["gb_per_s"], 3) if "gb_per_s" in fig
                                   else None))
            entry["kernels"].append(dict(kernel=kernel, label=label, series=series))
        out["configs"].append(entry)
    return out


def digest(d):
    return hashlib.sha256(json.dumps(d, sort_keys=True).encode()).hexdigest()


# --- the table -------------------------------------------------------------

def cells(values):
    return " | ".join("%.1f" % v if v is not None else "-" for v in values)


def kernel_rows(where, k):
    """A kernel's rows on one configuration: its one-wave launch and its
    largest (steady) one, or "not yet measured"."""
    series = k["series"]
    if not any(s["points"] for s in series):
        return ["| %s | %s | | not yet measured | not yet measured | not yet measured |" % (
            where, k["label"])]
    wave = min(p[0] for s in series for p in s["points"])
    one = [dict(s["points"]).get(wave) for s in series]
    waves = sorted({s["waves"] for s in series if s["waves"]})
    states = {s["state"] for s in series if s["points"]}
    shown = ("%d wave" % waves[0] if waves[0] == 1 else "%d waves" % waves[0]) if len(waves) == 1 \
        else "%d to %d waves" % (waves[0], waves[-1])
    return ["| %s | %s | %s (one wave) | %s |" % (where, k["label"], size(wave), cells(one)),
            "| %s | %s | %s (%s), %s | %s |" % (
                where, k["label"], " to ".join(dict.fromkeys(size(wave * w) for w in
                                                             (waves[0], waves[-1]))),
                shown, "steady" if states == {"steady"} else " or ".join(sorted(states)),
                cells(s["gb_per_s"] for s in series))]


def aes_ni(d):
    return "AES-NI" if d["cpu"]["aes_ni"] else "no AES-NI"


def table(d):
    lines = [
        "AES-CTR in GB/s (10^9 bytes per second) by message size. GPU rows: simulated "
        "kernel time on the GPU model (GPGPU-Sim, `%s`), at the configuration's core clock, "
        "the data already in device memory; each message one launch. CPU rows: measured, "
        "`openssl speed` (%s, its default provider: %s), %s, on %s, load %s before and "
        "%s after. End to end: a bound worked out on paper, not simulated or measured." % (
            STEADY, d["cpu"]["openssl"], aes_ni(d), d["cpu"]["date"], d["cpu"]["cpu"],
            d["cpu"]["load_before"], d["cpu"]["load_after"]),
        "",
        "| where | kernel or program | message | AES-128 | AES-192 | AES-256 |",
        "|---|---|---|---|---|---|"]
    for c in d["configs"]:
        where = "%s (GPU model, %.0f MHz)" % (c["config"], c["clock_mhz"])
        rows = [row for k in c["kernels"] for row in kernel_rows(where, k)]
        # The library's kernels (not the peer, a benchmark) from host memory.
        for k in c["kernels"]:
            if k["kernel"] in LIBRARY_KERNELS and any(s["gb_per_s"] for s in k["series"]):
                bound = [min(s["gb_per_s"], c["link_gb_per_s"]) if s["gb_per_s"] else None
                         for s in k["series"]]
                rows.append("| %s | %s, end to end from host memory: bound on paper | "
                            "large (pipelined) | %s |" % (where, k["label"], cells(bound)))
        # The configuration named on its first row only.
        lines += rows[:1] + [row.replace("| %s |" % where, "| |", 1) for row in rows[1:]]
    cpu = d["cpu"]["results"]
    for n in sorted({r["bytes"] for r in cpu}):
        lines.append("| CPU (measured): %s | `openssl speed`, %s | %s | %s |" % (
            d["cpu"]["cpu"], aes_ni(d), size(n),
            cells(next(r["gb_per_s"] for r in cpu if r["bytes"] == n and r["bits"] == b)
                  for b in BITS)))
    lines += [
        "",
        "One wave: the configuration's GPU filled once (one 16-byte block per resident "
        "thread); the larger message: the launch at which one more wave changes the cycles "
        "per block by under %d %% (steady). End to end from host memory: the data copied to "
        "the device and back through the pipeline, whose three streams overlap both copies "
        "with the kernel, so the slowest of the three bounds it. Assumed for both "
        "configurations: %s, about %.0f GB/s usable each way of its 15.75 GB/s (8 GT/s x 16 "
        "lanes x 128/130), and a copy engine for each direction; the bound is then the "
        "smaller of the kernel's steady GB/s and %.0f GB/s." % (
            round(100 * mt.STEADY_CHANGE), d["configs"][0]["link"], d["configs"][0]["link_gb_per_s"],
            d["configs"][0]["link_gb_per_s"]),
    ]
    return "\n".join(lines) + "\n"


def line(d):
    """The README's line: AES-128-CTR at steady state on each configuration,
    for the pipeline's default kernel (bitsliced, once measured) and the
    library's own, the end-to-end bound and the CPU's largest message."""
    def steady(kernel):
        return [(c, s) for c in d["configs"] for k in c["kernels"] if k["kernel"] == kernel
                for s in k["series"] if s["bits"] == 128 and s["gb_per_s"]]

    def figures(pairs):
        return ", ".join("%.1f GB/s on %s" % (s["gb_per_s"], c["config"]) for c, s in pairs)

    lib, bits = steady("library"), steady("bitsliced")
    cpu = max((r for r in d["cpu"]["results"] if r["bits"] == 128), key=lambda r: r["bytes"])
    kernels = "the library's table kernel %s" % figures(lib)
    if bits:
        kernels = "the constant-time bitsliced kernel (the pipeline's default) %s; %s" % (
            figures(bits), kernels)
    first = bits or lib
    return ("**Performance** (AES-128-CTR): %s, at steady state, simulated on the GPU model; "
            "from host memory at most %s GB/s (PCIe bound, on paper); the CPU's AES-NI "
            "(`openssl speed`, one core, %s) %.1f GB/s, measured.\n" % (
                kernels,
                " and ".join("%.1f" % min(s["gb_per_s"], c["link_gb_per_s"]) for c, s in first),
                size(cpu["bytes"]), cpu["gb_per_s"]))


# --- the plot --------------------------------------------------------------

def plot(d, out):
    try:
        import matplotlib
    except ImportError:
        raise SystemExit("performance_summary.py: write needs matplotlib (Debian's "
                         "python3-matplotlib, which scripts/install-deps.sh installs)")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker
    styles = {"library": ("C0", "o"), "bitsliced": ("C2", "s"), "shared": ("C1", "^")}
    configs = d["configs"]
    fig, axes = plt.subplots(len(configs), len(BITS), figsize=(12, 3.6 * len(configs)),
                             sharex=True, sharey=True, squeeze=False)
    for row, c in zip(axes, configs):
        for ax, bits in zip(row, BITS):
            for k in c["kernels"]:
                s = next(s for s in k["series"] if s["bits"] == bits)
                color, marker = styles[k["kernel"]]
                if s["points"]:
                    ax.plot([p[0] for p in s["points"]], [p[1] for p in s["points"]],
                            color=color, marker=marker,
                            label="%s (simulated kernel time)" % k["label"])
                else:
                    ax.plot([], [], color=color, marker=marker,
                            label="%s: not yet measured" % k["label"])
            ax.axhline(c["link_gb_per_s"], color="C3", linestyle="--",
                       label="end to end from host memory: bound on paper (%s)" % c["link"])
            cpu = sorted((r["bytes"], r["gb_per_s"]) for r in d["cpu"]["results"]
                         if r["bits"] == bits)
            ax.plot([p[0] for p in cpu], [p[1] for p in cpu], color="C7", marker="x",
                    label="CPU, openssl speed, %s (measured)" % aes_ni(d))
            ax.set_xscale("log", base=2)
            ax.set_xticks([2**k for k in range(14, 27, 2)])
            ax.xaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda x, _: size(x)))
            ax.tick_params(axis="x", labelsize=7)
            ax.set_title("%s (GPU model, %.0f MHz), AES-%d-CTR" % (c["config"], c["clock_mhz"],
                                                                   bits), fontsize=9)
            ax.grid(True, which="major", alpha=0.3)
    for ax in axes[-1]:
        ax.set_xlabel("message size")
    for row in axes:
        row[0].set_ylabel("GB/s")
    handles, labels = [], []
    for row in axes:
        for h, label in zip(*row[0].get_legend_handles_labels()):
            if label not in labels:
                handles.append(h)
                labels.append(label)
    fig.legend(handles, labels, loc="lower center", ncol=3, fontsize=8, frameon=False)
    fig.suptitle("AES-CTR GB/s by message size: GPU model (simulated kernel time) and "
                 "CPU (measured)", fontsize=11)
    fig.tight_layout(rect=(0, 0.08, 1, 0.96))
    fig.savefig(out, dpi=80, metadata={"Software": None, DIGEST_KEY: digest(d)})
    plt.close(fig)


def png_text(file):
    """The tEXt entries of a PNG file."""
    with open(file, "rb") as f:
        blob = f.read()
    if blob[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    at, text = 8, {}
    while at < len(blob):
        n = int.from_bytes(blob[at:at + 4], "big")
        kind, body = blob[at + 4:at + 8], blob[at + 8:at + 8 + n]
        if kind == b"tEXt":
            k, _, v = body.partition(b"\0")
            text[k.decode("latin-1")] = v.decode("latin-1")
        elif kind == b"zTXt":
            k, _, v = body.partition(b"\0")
            text[k.decode("latin-1")] = zlib.decompress(v[1:]).decode("latin-1")
        at += 12 + n
    return text


def write():
    d = data()
    for name, text in ((TABLE, table(d)), (LINE, line(d))):
        with open(path(name), "w") as f:
            f.write(text)
    plot(d, path(PLOT))
    print("written: %s, %s, %s (run scripts/generated_docs.py --write next)" % (
        TABLE, LINE, PLOT))


def check():
    d = data()
    errors = []
    for name, text in ((TABLE, table(d)), (LINE, line(d))):
        try:
            with open(path(name)) as f:
                if f.read() != text:
                    errors.append("%s is not what the results make" % name)
        except OSError as e:
            errors.append("%s: %s" % (name, e.strerror))
    try:
        if png_text(path(PLOT)).get(DIGEST_KEY) != digest(d):
            errors.append("%s was not drawn from the results as they are" % PLOT)
    except (OSError, ValueError) as e:
        errors.append("%s: %s" % (PLOT, e))
    for e in errors:
        print("%s; run scripts/performance_summary.py write" % e, file=sys.stderr)
    return 1 if errors else 0


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("what", choices=["measure-cpu", "write", "check"])
    p.add_argument("--seconds", type=int, default=1, help="measure-cpu: per size and key")
    a = p.parse_args()
    if a.what == "measure-cpu":
        measure_cpu(a.seconds)
        return 0
    if a.what == "write":
        write()
        return 0
    return check()


if __name__ == "__main__":
    sys.exit(main())
