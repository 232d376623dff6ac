#!/usr/bin/env python3
"""model_throughput.py: simulated throughput of the library's kernel, of the
bitsliced kernel (bitsliced/) and of the benchmark-only shared-table kernel
(the peer) on the GPU model
(GPGPU-Sim, scripts/gpgpu-sim/install.sh). Not part of the tests.

    bench/model/model_throughput.py variants [--configs A,B] [--variants V,..]
        [--shapes S,..] [--mode ctr --bits 128] [--waves N,..] [OPTIONS]
    bench/model/model_throughput.py steady [--configs A,B] [--kernels K,..]
        [--modes ctr,ecb] [--bits 128,192,256] [--max-waves N] [OPTIONS]
    bench/model/model_throughput.py render OUT/NAME.json
OPTIONS: [--build DIR] [--jobs N] [--memory-per-run GIB] [--out DIR]

A wave is the configuration's GPU filled once: its SMs times their resident
threads, one thread per 16-byte block (30,720 blocks on SM75_RTX2060,
57,344 on SM6_TITANX); a launch of W waves encrypts W times that many
blocks, whatever the kernel's own launch shape. The bitsliced kernel, whose
threads take 32 blocks each and whose registers let an SM hold fewer of
them, has waves of its own: the GPU filled once with its resident threads
(BITSLICED_CTAS_PER_SM).

variants: the peer's variants (model_shared_tables list; all by default),
each at every shape of --shapes (THREADSxPER_THREAD: threads per thread
block and blocks per thread, "r" for the resident grid: no more thread
blocks than the GPU holds at once, each thread taking the blocks of every
wave), and the library's kernel beside them, for one mode and key size at
each of --waves; writes OUT/variants.md and .json.

steady: for each configuration, kernel (library, and the peer's best
variant in its --peer-shape), mode and key size, launches of 1, 2, 3, ...
waves until one more wave changes the cycles per block by under 2 %
(--max-waves at most); writes OUT/steady.md and .json: the steady-state
figure with the waves used, the one-wave figure beside it, the ratio of
the library's kernel to the peer, and what bounds each (the library's L1D
sector accesses per table lookup, the peer's shared-memory accesses per
lookup), from the simulator's counters; then what the runs cost, and what
the full table (the three kernels, modes ctr and ecb, keys of 128, 192 and 256
bits, each configuration) would cost, the series not yet steady estimated
from the cycles-per-block ramp of those measured.

Each launch is a process of its own through tests/model/run_model.sh, its
result checked against OpenSSL, in parallel: at most JOBS at once and,
before each start, only while the machine's available memory (MemAvailable)
leaves MEMORY-PER-RUN GiB for it. The results are rewritten after every
run, so that an interrupted command leaves what finished; a failed run (a
wrong result, the model stopping) is listed as FAILED and the command
exits 1. render prints the table of a saved run again.
"""
import argparse
import datetime
import json
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PROGRAMS = {"library": "model_library_kernel", "shared": "model_shared_tables",
            "bitsliced": "model_bitsliced_kernel"}
SCHEDULERS_PER_SM = 4  # -gpgpu_num_sched_per_core of both configurations
STEADY_CHANGE = 0.02  # one more wave changes cycles per block by less than this
ROUNDS = {128: 10, 192: 12, 256: 14}  # Nr by key size
# The full steady-state table: every kernel, mode and key size on each
# configuration of the results.
FULL_KERNELS = ("library", "shared")
FULL_MODES = ("ctr", "ecb")
FULL_BITS = (128, 192, 256)
FIT_LIMIT = 1000  # the most waves a predicted series is searched for
# The bitsliced kernel (bitsliced/): each thread takes kLanes blocks and a
# thread block has kThreadsPerBlock threads (bitsliced/tuning.h). At its 255
# registers a thread, an SM of either configuration holds this many of its
# thread blocks (the model's "CTA/core = 4, limited by: regs"; a run that
# reports another number fails). A wave of it is the GPU filled once with
# its resident threads, 245,760 blocks on SM75_RTX2060 and 229,376 on
# SM6_TITANX.
BITSLICED_CTAS_PER_SM = 4
# The kernels of the ratio table and of the full steady-state table.
ALL_KERNELS = FULL_KERNELS + ("bitsliced",)
# The peer as the steady-state comparison runs it: the best variant of the
# variants table, in its best shape there.
PEER_VARIANT = "insert-quad-first"
PEER_SHAPE = "1024xr"


def project_facts():
    """The project's facts (ornith.env): names, the simulator, the model's
    configurations."""
    values = {}
    with open(os.path.join(ROOT, "ornith.env")) as f:
        for line in f:
            m = re.match(r"^([A-Z_]+)=(.*)$", line.strip())
            if m:
                values[m.group(1)] = m.group(2)
    return values


def bitsliced_tuning():
    """kLanes and kThreadsPerBlock of bitsliced/tuning.h."""
    text = open(os.path.join(ROOT, "bitsliced", "tuning.h")).read()
    return [int(re.search(r"constexpr unsigned %s = (\d+);" % name, text).group(1))
            for name in ("kLanes", "kThreadsPerBlock")]


def wave_blocks(fig, kernel):
    """The blocks of one wave of |kernel| on a configuration's GPU (fig)."""
    if kernel == "bitsliced":
        lanes, threads = bitsliced_tuning()
        return fig["sms"] * BITSLICED_CTAS_PER_SM * threads * lanes
    return fig["sms"] * fig["threads"]


def config_figures(sim, config):
    """Core clock (MHz), SMs, resident threads per SM and shared memory per
    SM (bytes) of the configuration's GPU."""
    text = open(os.path.join(sim, "configs", config, "gpgpusim.config")).read()

    def option(name):
        m = re.search(r"^-%s\s+(\S+)" % name, text, re.M)
        if not m:
            raise SystemExit("model_throughput.py: %s has no -%s" % (config, name))
        return m.group(1)
    clock = float(option("gpgpu_clock_domains").split(":")[0])
    sms = int(option("gpgpu_n_clusters")) * int(option("gpgpu_n_cores_per_cluster"))
    threads = int(option("gpgpu_shader_core_pipeline").split(":")[0])
    shared = int(option("gpgpu_shmem_size"))
    return dict(clock_mhz=clock, sms=sms, threads=threads, shared=shared)


def available_gib():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) / 2**20
    return 0.0


STATS = {
    "cycles": r"^gpu_sim_cycle = (\d+)",
    "instructions": r"^gpu_sim_insn = (\d+)",
    "ipc": r"^gpu_ipc = +([\d.]+)",
    "warp_instructions": r"^gpgpu_n_tot_w_icount = (\d+)",
    "l1d_accesses": r"^\s*L1D_total_cache_accesses = (\d+)",
    "l1d_miss_rate": r"^\s*L1D_total_cache_miss_rate = ([\d.]+|-?nan)",
    "l2_accesses": r"^L2_total_cache_accesses = (\d+)",
    "l2_miss_rate": r"^L2_total_cache_miss_rate = ([\d.]+|-?nan)",
    "shmem_insn": r"^gpgpu_n_shmem_insn = (\d+)",
    "shmem_bank_conflicts": r"^gpgpu_n_shmem_bkconflict = (\d+)",
    "param_insn": r"^gpgpu_n_param_mem_insn = (\d+)",
    "const_insn": r"^gpgpu_n_const_mem_insn = (\d+)",
    "load_insn": r"^gpgpu_n_load_insn  = (\d+)",
    "scoreboard_idle": r"W0_Scoreboard:(\d+)",
    "pipeline_stall": r"^Stall:(\d+)",
    "ctas_per_sm": r"CTA/core = (\d+)",
}


def parse(log):
    text = open(log, errors="replace").read()
    out = {}
    for key, pattern in STATS.items():
        m = re.findall(pattern, text, re.M)
        if m:
            v = m[-1]
            out[key] = None if "nan" in v else (float(v) if "." in v else int(v))
    return out


def resident_blocks(fig, threads):
    """Thread blocks of the peer (32 KiB of shared memory each) an SM holds."""
    return min(fig["threads"] // threads, fig["shared"] // 32768)


def per_thread_of(shape, fig, blocks):
    threads, per = shape.split("x")
    threads = int(threads)
    if per == "r":
        resident = fig["sms"] * resident_blocks(fig, threads) * threads
        return threads, -(-blocks // resident)
    return threads, int(per)


def run_name(r):
    kernel = r["kernel"] if r["kernel"] != "shared" else "%s.%s" % (r["variant"], r["shape"])
    return "%s.%s.%s%d.w%d" % (r["config"], kernel, r["mode"], r["bits"], r["waves"])


def start(r, a):
    runner = os.path.join(ROOT, "tests", "model", "run_model.sh")
    r["work"] = os.path.join(a.out, "run", run_name(r))
    cmd = [runner, a.sim, r["config"], r["work"]]
    if r["kernel"] == "library":
        cmd += ["--library", os.path.join(a.build, "model", project_facts()["ORNITH_SONAME"])]
    cmd += ["--pass", "^result: exact", "--",
            os.path.join(a.build, "bench", "model", PROGRAMS[r["kernel"]]),
            r["mode"], str(r["bits"]), str(r["blocks"])]
    if r["kernel"] == "shared":
        cmd += [r["variant"], str(r["threads"]), str(r["per_thread"])]
    r["started"] = time.time()
    os.makedirs(os.path.dirname(r["work"]), exist_ok=True)
    r["output_file"] = r["work"] + ".out"
    with open(r["output_file"], "w") as output:
        return subprocess.Popen(cmd, stdout=output, stderr=subprocess.STDOUT)


def adopt(r, a):
    """Takes r from a finished, exact launch already in its working directory
    (one whose command was stopped while it ran); False if there is none."""
    work = os.path.join(a.out, "run", run_name(r))
    out, log = work + ".out", os.path.join(work, "log")
    if not os.path.exists(out) or not os.path.exists(log):
        return False
    text = open(out, errors="replace").read()
    if "passed, 1 kernel(s) simulated" not in text:
        return False
    r.update(work=work, output_file=out, started=os.path.getmtime(os.path.join(work, "gpgpusim.config")))
    r.update(ok=True, output=text, seconds=round(os.path.getmtime(out) - r["started"]), peak_gib=None,
             adopted=True)
    r.update(parse(log))
    figures(r)
    return True


def figures(r):
    if r.get("cycles"):
        r["cycles_per_block"] = r["cycles"] / r["blocks"]
        r["gb_per_s"] = gb_per_s(r["cycles_per_block"], r["clock_mhz"])
        lookup_warps = r["blocks"] / 32 * 16 * ROUNDS[r["bits"]]  # warp-level table lookups
        r["l1d_per_lookup"] = r.get("l1d_accesses", 0) / lookup_warps
        r["shmem_per_lookup"] = r.get("shmem_insn", 0) / 32 / lookup_warps


def finish(r, status, usage):
    r["output"] = open(r["output_file"], errors="replace").read()
    r["ok"] = os.waitstatus_to_exitcode(status) == 0
    r["seconds"] = round(time.time() - r["started"])
    r["peak_gib"] = round(usage.ru_maxrss / 2**20, 2)  # the largest process: the model
    r.update(parse(os.path.join(r["work"], "log")))
    if r["kernel"] == "bitsliced" and r.get("ctas_per_sm") != BITSLICED_CTAS_PER_SM:
        r["ok"] = False  # its waves are not the GPU filled once
        print("the model held %s thread blocks per SM, not %d" % (r.get("ctas_per_sm"),
                                                                BITSLICED_CTAS_PER_SM))
    figures(r)
    print("%s %s: %s cycles, %s s" % ("done" if r["ok"] else "FAILED", run_name(r),
          r.get("cycles"), r["seconds"]), flush=True)


def cost(r):
    return r["bits"] * r["blocks"] * r["weight"]


def schedule(runs, more, a, save):
    """Runs |runs| (and whatever more(finished_run) returns) at most a.jobs at
    once, longest first (shortest first with --shortest-first); save() after
    each. A run that --reuse's results hold, finished and exact, is taken
    from there instead."""
    order = (lambda r: cost(r)) if a.shortest_first else (lambda r: -cost(r))
    reused = {}
    for path in a.reuse or []:
        for old in json.load(open(path))["runs"]:
            old.setdefault("waves", 1)  # results from before waves were counted
            if old.get("ok") and (old["kernel"] != "shared" or "variant" in old):
                figures(old)  # results from before some figures were derived
                reused[run_name(old)] = old
    pending = []
    for r in sorted(runs, key=order):
        if run_name(r) in reused and reused[run_name(r)]["blocks"] == r["blocks"]:
            r.update(reused[run_name(r)], reused=True)
            print("reused %s: %s cycles" % (run_name(r), r["cycles"]), flush=True)
        elif a.adopt and adopt(r, a):
            print("adopted %s: %s cycles" % (run_name(r), r["cycles"]), flush=True)
        elif a.collect:
            r["not_run"] = True
            print("not run: %s" % run_name(r), flush=True)
        else:
            pending.append(r)
    save()
    running = {}
    while pending or running:
        while pending and len(running) < a.jobs and \
                (not running or available_gib() >= a.memory_per_run):
            r = pending.pop(0)
            proc = start(r, a)
            running[proc.pid] = (proc, r)
            print("started %s: %d blocks" % (run_name(r), r["blocks"]), flush=True)
        if not running:
            time.sleep(10)
            continue
        pid, status, usage = os.wait4(-1, 0)
        if pid not in running:
            continue
        proc, r = running.pop(pid)
        finish(r, status, usage)
        for n in more(r):
            runs.append(n)
            pending.append(n)
        pending.sort(key=order)
        save()


def peer_shape(shapes_arg, config):
    shapes = dict(item.split("=") for item in shapes_arg.split(",") if "=" in item)
    plain = [item for item in shapes_arg.split(",") if "=" not in item]
    return shapes.get(config, plain[0] if plain else "512xr")


def new_run(config, fig, kernel, mode, bits, waves, variant=None, shape=None):
    blocks = wave_blocks(fig, kernel) * waves
    r = dict(config=config, kernel=kernel, mode=mode, bits=bits, waves=waves, blocks=blocks,
             clock_mhz=fig["clock_mhz"], sms=fig["sms"],
             weight=6 if kernel == "library" else 1)  # the library's runs take longer
    if kernel == "shared":
        r["variant"], r["shape"] = variant, shape
        r["threads"], r["per_thread"] = per_thread_of(shape, fig, blocks)
    return r


def save_json(path, runs, command, env):
    done = [r for r in runs if "ok" in r]
    not_run = [run_name(r) for r in runs if r.get("not_run")]
    with open(path, "w") as f:
        json.dump({"simulator": "GPGPU-Sim 4.2.0, commit %s, with scripts/gpgpu-sim/*.patch"
                   % env["GPGPU_SIM_COMMIT"], "date": datetime.date.today().isoformat(),
                   "command": command, "not_run": not_run,
                   "runs": [{k: v for k, v in r.items()
                             if k not in ("output", "output_file", "work")} for r in done]},
                  f, indent=1)


def rate(v):
    return "-" if v is None else "%.1f %%" % (100 * v)


def header(saved):
    lines = ["Simulated on %s, %s, `%s`." % (saved["simulator"].replace(
        ", with scripts/gpgpu-sim/*.patch", " with the project's mends"),
        saved["date"], saved["command"]), ""]
    if saved.get("not_run"):
        lines += ["Not run (simulation time): %s." % ", ".join(saved["not_run"]), ""]
    return lines


def kernel_label(r):
    if r["kernel"] != "shared":
        return r["kernel"]
    return "peer %s, %s" % (r["variant"], r["shape"])


def render_variants(saved):
    runs = saved["runs"]
    lines = header(saved) + [
        "| configuration | mode | variant, shape | threads x blocks per thread | "
        "waves | blocks | thread blocks per SM | cycles | cycles per block | IPC | "
        "PTX instructions per block | shared accesses per lookup | "
        "L1D accesses per lookup | param/const loads per block | issue slots: issued | "
        "waiting on a result | unit busy | simulation time |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for r in runs:
        name = "library" if r["kernel"] == "library" else "%s, %s" % (r["variant"], r["shape"])
        shape = "-" if r["kernel"] == "library" else "%d x %d" % (r["threads"], r["per_thread"])
        if not r.get("ok"):
            lines.append("| %s | %s | %s | %s | %d | %d | | FAILED | | | | | | | | | | |" % (
                r["config"], r["mode"].upper() + "-%d" % r["bits"], name, shape, r["waves"],
                r["blocks"]))
            continue
        slots = r["cycles"] * r["sms"] * SCHEDULERS_PER_SM
        lines.append("| %s | %s | %s | %s | %d | %d | %s | %d | %.3f | %.0f | %.0f | %.2f | "
                     "%.1f | %.1f | %.0f %% | %.0f %% | %.0f %% | %d s |" % (
                         r["config"], r["mode"].upper() + "-%d" % r["bits"], name, shape,
                         r["waves"], r["blocks"], r.get("ctas_per_sm", "-"), r["cycles"],
                         r["cycles_per_block"], r["ipc"],
                         r["warp_instructions"] / r["blocks"] * 32,
                         r["shmem_per_lookup"], r["l1d_per_lookup"],
                         (r.get("param_insn", 0) + r.get("const_insn", 0)) / r["blocks"],
                         100 * r["warp_instructions"] / slots,
                         100 * r.get("scoreboard_idle", 0) / slots,
                         100 * r.get("pipeline_stall", 0) / slots, r["seconds"]))
    lines += ["", cost_line(timed_runs(saved), "this table")]
    return "\n".join(lines) + "\n"


def steadies(a, b):
    """True when cycles per block b, one wave after a, changes a by under
    STEADY_CHANGE."""
    return abs(a - b) / a < STEADY_CHANGE


def steady_of(runs, key):
    """The runs of one (config, kernel, mode, bits) by waves, and the waves at
    which one more wave changes cycles per block by under STEADY_CHANGE."""
    by_waves = {r["waves"]: r for r in runs if r.get("ok") and key_of(r) == key}
    for w in sorted(by_waves):
        if w + 1 in by_waves and steadies(by_waves[w]["cycles_per_block"],
                                          by_waves[w + 1]["cycles_per_block"]):
            return by_waves, w
    return by_waves, None


def key_of(r):
    return (r["config"], r["kernel"], r["mode"], r["bits"])


def key_of_name(name):
    """The (config, kernel, mode, bits) and waves of a run_name()."""
    parts = name.split(".")
    m = re.match(r"^([a-z]+)(\d+)$", parts[-2])
    kernel = parts[1] if parts[1:-2] in (["library"], ["bitsliced"]) else "shared"
    return (parts[0], kernel, m.group(1), int(m.group(2))), int(parts[-1][1:])


def last_pair(by_waves):
    """The largest w with both w and w + 1 waves measured, or None."""
    pairs = [w for w in by_waves if w + 1 in by_waves]
    return max(pairs) if pairs else None


def own_cost(by_waves, w):
    """Cycles per block of launch w's last waves alone: its cycles less those of
    the largest launch below it (none: 0), over the blocks between."""
    below = [v for v in by_waves if v < w]
    prev = by_waves[max(below)] if below else {"cycles": 0, "blocks": 0}
    return (by_waves[w]["cycles"] - prev["cycles"]) / (by_waves[w]["blocks"] - prev["blocks"])


def gb_per_s(cycles_per_block, clock_mhz):
    return 16 / (cycles_per_block / (clock_mhz * 1e6)) / 1e9


def series_figure(runs, key):
    """What the ratio table shows of one series: its state ("steady", "not
    steady", "not run" or "FAILED"), the waves, cycles per block, GB/s and
    the launch whose counters it shows. Steady at W: the W-wave launch; not
    steady: the own cost of its last launch (own_cost)."""
    if any(key_of(r) == key and "ok" in r and not r["ok"] for r in runs):
        return dict(state="FAILED")
    by_waves, w = steady_of(runs, key)
    if not by_waves:
        return dict(state="not run")
    if w is not None:
        r = by_waves[w]
        return dict(state="steady", waves=w, cycles_per_block=r["cycles_per_block"],
                    gb_per_s=r["gb_per_s"], run=r)
    w = max(by_waves)
    r = by_waves[w]
    cpb = own_cost(by_waves, w)
    return dict(state="not steady", waves=w, cycles_per_block=cpb,
                gb_per_s=gb_per_s(cpb, r["clock_mhz"]), run=r)


def figure_cells(f):
    """The waves, cycles per block and GB/s cells of a series_figure()."""
    if "waves" not in f:
        return [f["state"], "-", "-"]
    return ["%s at %d wave%s" % (f["state"], f["waves"], "" if f["waves"] == 1 else "s"),
            "%.3f" % f["cycles_per_block"], "%.1f" % f["gb_per_s"]]


def ratios(runs, config, mode, bits):
    """The library's, the peer's and the bitsliced kernel's series_figure()
    for one configuration, mode and key size, and their ratios: the
    library's and the bitsliced kernel's to the peer of the figures shown
    (None unless both have one), whether both are steady, and the library's
    one-wave ratio (None unless both ran one wave)."""
    lib = series_figure(runs, (config, "library", mode, bits))
    peer = series_figure(runs, (config, "shared", mode, bits))
    bit = series_figure(runs, (config, "bitsliced", mode, bits))
    ones = [steady_of(runs, (config, k, mode, bits))[0].get(1) for k in FULL_KERNELS]

    def to_peer(f):
        return f["gb_per_s"] / peer["gb_per_s"] if "run" in f and "run" in peer else None
    one = ones[0]["gb_per_s"] / ones[1]["gb_per_s"] if all(ones) else None
    return dict(lib=lib, peer=peer, bit=bit, shown=to_peer(lib), one_wave=one,
                steady=lib["state"] == peer["state"] == "steady", bit_shown=to_peer(bit),
                bit_steady=bit["state"] == peer["state"] == "steady")


def ratio_row(runs, config, mode, bits):
    """One row of the ratio table: the library's figure, the peer's, their
    ratio, the one-wave ratio and each kernel's bounds."""
    q = ratios(runs, config, mode, bits)
    lib, peer, bit = q["lib"], q["peer"], q["bit"]
    cells = [config, mode.upper(), str(bits)] + figure_cells(lib) + figure_cells(peer) + [
        "%.2f" % q["shown"] if q["shown"] is not None else "-",
        "%.2f" % q["one_wave"] if q["one_wave"] is not None else "-",
        "%.1f" % lib["run"]["l1d_per_lookup"] if "run" in lib else "-",
        "%.2f" % peer["run"]["shmem_per_lookup"] if "run" in peer else "-",
        "%.0f" % lib["run"]["ipc"] if "run" in lib else "-",
        "%.0f" % peer["run"]["ipc"] if "run" in peer else "-"] + figure_cells(bit) + [
        "%.2f" % q["bit_shown"] if q["bit_shown"] is not None else "-",
        "%.0f" % bit["run"]["ipc"] if "run" in bit else "-"]
    return "| " + " | ".join(cells) + " |"


def span(values):
    """"0.23 to 0.27" of the values at two decimals, one figure when they
    round alike, "none" when there are none."""
    if not values:
        return "none"
    low, high = "%.2f" % min(values), "%.2f" % max(values)
    return low if low == high else "%s to %s" % (low, high)


def ratio_summary(runs, combos):
    """A line per configuration: the range of the ratio where both kernels
    are steady (and how many rows that is) and of the one-wave ratio."""
    lines = []
    for config in dict.fromkeys(c[0] for c in combos):
        rows = [ratios(runs, *c) for c in combos if c[0] == config]
        steady = [q["shown"] for q in rows if q["steady"]]
        ones = [q["one_wave"] for q in rows if q["one_wave"] is not None]
        bit = [q["bit_shown"] for q in rows if q["bit_steady"]]
        bit_line = "" if all(q["bit"]["state"] == "not run" for q in rows) else \
            " Bitsliced / peer: %s at steady state (%d of %d rows, both kernels steady)." % (
                span(bit), len(bit), len(rows))
        lines.append("- %s: %s at steady state (%d of %d rows, both kernels steady); "
                     "%s at one wave (%d rows).%s" % (config, span(steady), len(steady),
                                                      len(rows), span(ones), len(ones), bit_line))
    return lines


def covered_keys(saved):
    """Every (config, kernel, mode, bits) of the results, run or not run."""
    keys = [key_of(r) for r in saved["runs"]]
    keys += [key_of_name(name)[0] for name in saved.get("not_run", [])]
    return list(dict.fromkeys(keys))


def render_ratios(saved):
    keys = covered_keys(saved)
    configs = list(dict.fromkeys(k[0] for k in keys))
    combos = sorted({(k[0], k[2], k[3]) for k in keys},
                    key=lambda c: (configs.index(c[0]), c[1], c[2]))
    return ["| configuration | mode | key | library: waves | cycles per block | simulated GB/s | "
            "peer: waves | cycles per block | simulated GB/s | library / peer | "
            "one wave: library / peer | library: L1D accesses per lookup | "
            "peer: shared accesses per lookup | library: IPC | peer: IPC | "
            "bitsliced: waves | cycles per block | simulated GB/s | bitsliced / peer | "
            "bitsliced: IPC |",
            "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"] + [
        ratio_row(saved["runs"], *c) for c in combos] + [
        "", "Steady at W waves: the W-wave launch's figures, one more wave changing its "
        "cycles per block by under %d %%. Not steady at W waves: the own cost of the last "
        "launch's waves (its cycles less those of the launch below it, over the blocks "
        "between). library / peer, bitsliced / peer: the ratio of the two GB/s shown. The "
        "counters are those of the launch shown. A wave of the bitsliced kernel is the GPU "
        "filled once with its resident threads, %d blocks a thread (bitsliced/tuning.h), "
        "%d thread blocks an SM at its registers." % (round(100 * STEADY_CHANGE),
                                                      bitsliced_tuning()[0],
                                                      BITSLICED_CTAS_PER_SM),
        "", "Library / peer, by configuration:", ""] + ratio_summary(saved["runs"], combos)


def fit_ramp(points):
    """(c, r) of cycles per block = c + r / W fitted by least squares to the
    (W, cycles per block) points (two or more distinct W)."""
    xs, ys = [1 / w for w, _ in points], [y for _, y in points]
    mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
    r = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sum((x - mx) ** 2 for x in xs)
    return my - r * mx, r


def predicted_steady(c, r, measured=()):
    """The smallest W at which the fit's one more wave changes cycles per
    block by under STEADY_CHANGE (steadies), W and W + 1 not both among the
    measured waves (they were, and were not steady); None when the fit
    gives no positive cycles or no such W up to FIT_LIMIT."""
    for w in range(1, FIT_LIMIT + 1):
        a, b = c + r / w, c + r / (w + 1)
        if a <= 0 or b <= 0:
            return None
        if not (w in measured and w + 1 in measured) and steadies(a, b):
            return w
    return None


def aes128_waves(runs):
    """The waves |runs| simulated, a wave of Nr rounds counting Nr/10."""
    return sum(r["waves"] * ROUNDS[r["bits"]] / 10 for r in runs)


def seconds_per_wave(runs, config, kernel):
    """Simulation seconds per AES-128 wave of one configuration and kernel:
    its runs' seconds over their waves, a wave of Nr rounds counting Nr/10;
    None without runs."""
    mine = [r for r in runs if r.get("ok") and r.get("seconds") is not None
            and (r["config"], r["kernel"]) == (config, kernel)]
    waves = aes128_waves(mine)
    return sum(r["seconds"] for r in mine) / waves if waves else None


def series_estimate(runs, key):
    """What series key still needs to be steady: a dict of the waves its fit
    used (or the AES-128-CTR series it borrowed), the predicted steady W, the
    launches to add (1, W and W + 1, those not measured), their seconds and
    the longest one's; seconds None when nothing predicts them."""
    by_waves, steady = steady_of(runs, key)
    if steady is not None:
        return None
    source = key
    if len(by_waves) < 2:
        source = (key[0], key[1], "ctr", 128)
    fitted = steady_of(runs, source)[0]
    out = dict(measured=sorted(by_waves), source=source, fitted=sorted(fitted), waves=None,
               launches=[], seconds=None, longest=None)
    if len(fitted) < 2:
        return out
    c, r = fit_ramp([(w, f["cycles_per_block"]) for w, f in fitted.items()])
    w = predicted_steady(c, r, by_waves if source == key else ())
    rate = seconds_per_wave(runs, key[0], key[1])
    if w is None or rate is None:
        return out
    out["waves"] = w
    out["launches"] = sorted({1, w, w + 1} - set(by_waves))
    per_wave = rate * ROUNDS[key[3]] / 10
    out["seconds"] = sum(out["launches"]) * per_wave
    out["longest"] = max(out["launches"]) * per_wave if out["launches"] else 0
    return out


def hours(seconds):
    return "%.1f CPU-hours" % (seconds / 3600)


def secs(seconds):
    return "{:,.0f} s".format(seconds)


def full_keys(saved):
    configs = list(dict.fromkeys(k[0] for k in covered_keys(saved)))
    return [(c, k, m, b) for c in configs for k in ALL_KERNELS for m in FULL_MODES
            for b in FULL_BITS]


def wave_list(waves):
    return ", ".join(map(str, waves)) or "none"


def estimate_row(key, e):
    """One row of the estimate table: a series_estimate() e of series key."""
    fit = "its waves %s" % wave_list(e["fitted"]) if e["source"] == key else \
        "the %s CTR-128 series (waves %s)" % (key[0], wave_list(e["fitted"]))
    cells = [key[0], kernel_name(key[1]), key[2].upper(), str(key[3]),
             wave_list(e["measured"]), fit]
    if e["seconds"] is None:
        cells += ["no estimate", "-", "-"]
    else:
        cells += [str(e["waves"]), wave_list(e["launches"]), "%.0f s" % e["seconds"]]
    return "| " + " | ".join(cells) + " |"


def kernel_name(kernel):
    return "peer" if kernel == "shared" else kernel


def timed_runs(saved):
    return [r for r in saved["runs"] if r.get("ok") and r.get("seconds") is not None]


def cost_line(runs, what):
    total = sum(r["seconds"] for r in runs)
    return ("What %s cost to make: %d run%s, %s of simulation (%s; a run's simulation time "
            "is its wall time on one core, pauses included)." % (
                what, len(runs), "" if len(runs) == 1 else "s", secs(total), hours(total)))


def render_cost(saved):
    """The lines of what the tables cost: the runs shown, seconds per wave,
    and the full table's cost, measured and estimated."""
    runs = timed_runs(saved)
    lines = ["", cost_line(runs, "these tables"), "",
             "| configuration | kernel | runs | waves simulated, AES-128 equivalent | "
             "simulation time | seconds per wave |", "|---|---|---|---|---|---|"]
    pairs = list(dict.fromkeys((r["config"], r["kernel"]) for r in runs))
    for config, kernel in pairs:
        mine = [r for r in runs if (r["config"], r["kernel"]) == (config, kernel)]
        lines.append("| %s | %s | %d | %.1f | %d s | %.0f s |" % (
            config, kernel_name(kernel), len(mine),
            aes128_waves(mine), sum(r["seconds"] for r in mine), seconds_per_wave(runs, config, kernel)))
    lines += ["", "Seconds per wave: a configuration and kernel's simulation time over the "
              "waves its runs simulated, a wave of Nr rounds counting Nr/10 (AES-128's 10 "
              "rounds: one)."]
    keys = full_keys(saved)
    estimates = {k: series_estimate(runs, k) for k in keys}
    done = [k for k in keys if estimates[k] is None]
    todo = [k for k in keys if estimates[k] is not None]
    took = sum(r["seconds"] for r in runs if key_of(r) in done)
    configs = list(dict.fromkeys(k[0] for k in keys))
    lines += ["", "The full table, %d series (%s; the three kernels, both modes, three key "
              "sizes), each to steady state with its one-wave launch: the %d steady here "
              "took %s (%s)." % (len(keys), ", ".join(configs), len(done), secs(took),
                                   hours(took))]
    if not todo:
        return lines
    present = sum(r["seconds"] for r in runs if key_of(r) in keys)
    known = [estimates[k] for k in todo if estimates[k]["seconds"] is not None]
    est = sum(e["seconds"] for e in known)
    longest = max((e["longest"] for e in known), default=0)
    lines += ["", "The other %d, by estimate: the launches each still needs (1, W and W + 1 "
              "waves, W the smallest at which the fit cycles per block = c + r / W over its "
              "measured waves, or over the same configuration and kernel's CTR-128 series "
              "where it has fewer than two, changes by under %d %% with one more wave), "
              "each of its waves taking the configuration and kernel's seconds per wave "
              "times Nr/10: %s (%s)%s, the longest single launch %s (%.1f "
              "hours). The full table then takes, with the %s of its runs here, %s." % (
                  len(todo), round(100 * STEADY_CHANGE), secs(est), hours(est),
                  "" if len(known) == len(todo) else
                  " for the %d with an estimate" % len(known), secs(longest), longest / 3600,
                  secs(present), hours(present + est)), "",
              "| configuration | kernel | mode | key | waves measured | fit over | "
              "steady at W (estimate) | launches to add, waves | their simulation time |",
              "|---|---|---|---|---|---|---|---|---|"]
    lines += [estimate_row(k, estimates[k]) for k in todo]
    return lines


def render_steady(saved):
    runs = saved["runs"]
    keys = []
    for r in runs:
        if key_of(r) not in keys:
            keys.append(key_of(r))
    lines = header(saved) + [
        "| configuration | kernel | mode | key | waves | blocks | cycles | cycles per block | "
        "simulated GB/s | one more wave: cycles per block | its change | that wave's own "
        "cycles per block | one wave: cycles | cycles per block | simulated GB/s | "
        "L1D accesses per lookup | shared accesses per lookup | IPC | simulation time |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for key in keys:
        by_waves, w = steady_of(runs, key)
        failed = [r for r in runs if key_of(r) == key and "ok" in r and not r["ok"]]
        label = kernel_label(next(r for r in runs if key_of(r) == key))
        one = by_waves.get(1)
        seconds = sum(r.get("seconds") or 0 for r in runs if key_of(r) == key and r.get("ok"))
        steady = w is not None
        w = w if steady else last_pair(by_waves)
        if failed or w is None:
            lines.append("| %s | %s | %s | %d | %s |%s %s | %s | %s |%s %d s |" % (
                key[0], label, key[2].upper(), key[3], "FAILED" if failed else
                "no two consecutive wave counts (%s)" % ", ".join(map(str, sorted(by_waves))),
                " |" * 7, one["cycles"] if one else "", "%.3f" % one["cycles_per_block"]
                if one else "", "%.1f" % one["gb_per_s"] if one else "", " |" * 3, seconds))
            continue
        s_, nxt = by_waves[w], by_waves[w + 1]
        change = (nxt["cycles_per_block"] - s_["cycles_per_block"]) / s_["cycles_per_block"]
        marginal = (nxt["cycles"] - s_["cycles"]) / (nxt["blocks"] - s_["blocks"])
        waves = "%d, steady" % w if steady else "%d, not yet steady" % w
        lines.append("| %s | %s | %s | %d | %s | %d | %d | %.3f | %.1f | %.3f | %+.1f %% | %.3f | "
                     "%s | %s | %s | %.1f | %.2f | %.0f | %d s |" % (
                         key[0], label, key[2].upper(), key[3], waves, s_["blocks"],
                         s_["cycles"], s_["cycles_per_block"], s_["gb_per_s"],
                         nxt["cycles_per_block"], 100 * change, marginal,
                         one["cycles"] if one else "-",
                         "%.3f" % one["cycles_per_block"] if one else "-",
                         "%.1f" % one["gb_per_s"] if one else "-", s_["l1d_per_lookup"],
                         s_["shmem_per_lookup"], s_["ipc"], seconds))
    lines += [""] + render_ratios(saved) + render_cost(saved)
    return "\n".join(lines) + "\n"


RENDER = {"variants": render_variants, "steady": render_steady}


def main(argv):
    env = project_facts()
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("what", choices=["variants", "steady", "render"])
    p.add_argument("json", nargs="?", help="render: the saved run")
    p.add_argument("--build", default=os.path.join(ROOT, "build", "cuda"))
    p.add_argument("--sim", default=env["GPGPU_SIM_DIR"])
    p.add_argument("--configs", default=env["ORNITH_MODEL_CONFIGS"])
    p.add_argument("--variants", default="all")
    p.add_argument("--shapes", default="512x1")
    p.add_argument("--also", default="",
                   help="variants: more runs, NAME@SHAPE[@WAVES[@CONFIG]],...")
    p.add_argument("--variants-configs", default="",
                   help="variants: the configurations that run every variant (default all)")
    p.add_argument("--mode", default="ctr")
    p.add_argument("--waves", default="1")
    p.add_argument("--kernels", default="library,shared")
    p.add_argument("--peer-variant", default=PEER_VARIANT)
    p.add_argument("--peer-shape", default=PEER_SHAPE,
                   help="SHAPE, or CONFIG=SHAPE,... (the default shape for the others)")
    p.add_argument("--modes", default="ctr,ecb")
    p.add_argument("--bits", default=None, help="variants: 128; steady: 128,192,256")
    p.add_argument("--max-waves", type=int, default=8)
    p.add_argument("--start-waves", default="1,2", help="steady: the waves started at once")
    p.add_argument("--series-waves", default="",
                   help="steady: CONFIG.KERNEL=W:W:..;... the waves of those series, in place "
                        "of --start-waves")
    p.add_argument("--collect", action="store_true",
                   help="simulate nothing: only --reuse and --adopt runs; the rest not run")
    p.add_argument("--adopt", action="store_true",
                   help="take finished launches already in OUT/run/ instead of running them")
    p.add_argument("--no-library", action="store_true", help="variants: the peer only")
    p.add_argument("--jobs", type=int, default=4)
    p.add_argument("--shortest-first", action="store_true")
    p.add_argument("--reuse", action="append", metavar="JSON",
                   help="take finished runs of the same name and blocks from JSON")
    p.add_argument("--memory-per-run", type=float, default=5.0)
    p.add_argument("--out", default=None)
    a = p.parse_args(argv)
    if a.what == "render":
        saved = json.load(open(a.json))
        print(RENDER[os.path.basename(a.json).split(".")[0]](saved), end="")
        return 0
    a.out = a.out or os.path.join(a.build, "model-throughput")
    os.makedirs(a.out, exist_ok=True)
    command = "bench/model/model_throughput.py " + " ".join(argv)
    figs = {c: config_figures(a.sim, c) for c in a.configs.split(",")}

    runs = []
    if a.what == "variants":
        bits = int(a.bits or 128)
        variants = a.variants.split(",")
        if variants == ["all"]:
            listing = subprocess.run([os.path.join(a.build, "bench", "model", PROGRAMS["shared"]),
                                      "list"], capture_output=True, text=True, check=True).stdout
            variants = [line.split("\t")[0] for line in listing.splitlines()]
        listed = a.variants_configs.split(",") if a.variants_configs else list(figs)
        for config, fig in figs.items():
            for waves in map(int, a.waves.split(",")):
                if config not in listed:
                    continue
                if not a.no_library:
                    runs.append(new_run(config, fig, "library", a.mode, bits, waves))
                for v in variants:
                    for shape in a.shapes.split(","):
                        runs.append(new_run(config, fig, "shared", a.mode, bits, waves, v, shape))
        for item in (v for v in a.also.split(",") if v):
            # NAME@SHAPE[@WAVES[@CONFIG]]: one more run, on every configuration
            # or on CONFIG only
            name, shape, *rest = item.split("@")
            waves = int(rest[0]) if rest else 1
            for config in rest[1:] or list(figs):
                runs.append(new_run(config, figs[config], "shared", a.mode, bits, waves, name,
                                    shape))

        def more(r):
            return []
    else:
        chosen = dict(item.split("=") for item in a.series_waves.split(";") if item)
        for config, fig in figs.items():
            for kernel in a.kernels.split(","):
                for mode in a.modes.split(","):
                    for bits in map(int, (a.bits or "128,192,256").split(",")):
                        start_waves = chosen.get("%s.%s" % (config, kernel), a.start_waves)
                        for waves in map(int, start_waves.split(":" if ":" in start_waves
                                                               else ",")):
                            runs.append(new_run(config, figs[config], kernel, mode, bits, waves,
                                                a.peer_variant, peer_shape(a.peer_shape, config)))

        def more(r):
            """The next wave count of r's series while it is not yet steady."""
            if not r.get("ok"):
                return []
            key = key_of(r)
            series = [s for s in runs if key_of(s) == key]
            if any("ok" not in s for s in series):
                return []  # one still running
            by_waves, w = steady_of(runs, key)
            top = max(s["waves"] for s in series)
            if w is not None or top >= a.max_waves or any(not s.get("ok") for s in series):
                return []
            return [new_run(r["config"], figs[r["config"]], r["kernel"], r["mode"], r["bits"],
                            top + 1, a.peer_variant, peer_shape(a.peer_shape, r["config"]))]

    path = os.path.join(a.out, a.what + ".json")

    def save():
        save_json(path, runs, command.strip(), env)
        with open(os.path.join(a.out, a.what + ".md"), "w") as f:
            f.write(RENDER[a.what](json.load(open(path))))

    schedule(runs, more, a, save)
    save()
    print(open(os.path.join(a.out, a.what + ".md")).read())
    print("written: %s/%s.md, %s.json" % (a.out, a.what, a.what))
    failed = [r for r in runs if not r.get("ok") and not r.get("not_run")]
    for r in failed:
        print("FAILED %s (log: %s/log):\n%s" % (run_name(r), r["work"],
                                                r.get("output", "")[-2000:]))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
