#!/usr/bin/env python3
"""model_throughput.py: simulated throughput of the library's kernel, and of
the benchmark-only shared-table kernel beside it, on the GPU model
(GPGPU-Sim, scripts/gpgpu-sim/install.sh). Not part of the tests: a run
simulates about 70 AES blocks per second of CPU time.

    bench/model/model_throughput.py [--build DIR] [--configs A,B] [--kernels K,..]
        [--modes ctr,ecb] [--bits 128,192,256] [--waves N | --blocks N] [--jobs N]
        [--memory-per-run GIB] [--out DIR]
    bench/model/model_throughput.py --render OUT/throughput.json

For each configuration, kernel, mode and key size it runs one launch
(bench/model/model_library_kernel or model_shared_tables, each checked
against OpenSSL) over enough blocks to fill the configuration's GPU WAVES
times (its SMs times their resident threads, one thread per block), each
launch a process of its own through tests/model/run_model.sh, in parallel:
at most JOBS at once and, before each start, only while the machine's
available memory (MemAvailable) leaves MEMORY-PER-RUN GiB for it.

Prints a Markdown table (cycles, instructions per cycle, core clock,
simulated GB/s, L1D and L2 miss rates, shared-memory bank conflicts, the
simulation's peak memory and time) and the ratio of the library's kernel to
the shared-table kernel per row, and writes it with the raw figures to
OUT/throughput.md and OUT/throughput.json, rewritten after every run so
that an interrupted command leaves what finished. A run that fails (a wrong
result, the model stopping) is listed as FAILED with its log; the command
then exits 1. --render prints the table of a saved run again.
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
PROGRAMS = {"library": "model_library_kernel", "shared": "model_shared_tables"}
KERNEL_NAMES = {"library": "library (global T-tables, read-only path)",
                "shared": "shared-memory T-table, 32 copies (benchmark only)"}


def sim_env():
    values = {}
    with open(os.path.join(ROOT, "scripts", "gpgpu-sim", "gpgpu-sim.env")) as f:
        for line in f:
            m = re.match(r"^([A-Z_]+)=(.*)$", line.strip())
            if m:
                values[m.group(1)] = m.group(2)
    return values


def config_figures(sim, config):
    """Core clock (MHz) and resident threads of the configuration's GPU."""
    text = open(os.path.join(sim, "configs", config, "gpgpusim.config")).read()

    def option(name):
        m = re.search(r"^-%s\s+(\S+)" % name, text, re.M)
        if not m:
            raise SystemExit("model_throughput.py: %s has no -%s" % (config, name))
        return m.group(1)
    clock = float(option("gpgpu_clock_domains").split(":")[0])
    sms = int(option("gpgpu_n_clusters")) * int(option("gpgpu_n_cores_per_cluster"))
    threads = int(option("gpgpu_shader_core_pipeline").split(":")[0])
    return clock, sms, threads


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
    "l1d_accesses": r"^\s*L1D_total_cache_accesses = (\d+)",
    "l1d_miss_rate": r"^\s*L1D_total_cache_miss_rate = ([\d.]+|-?nan)",
    "l2_accesses": r"^L2_total_cache_accesses = (\d+)",
    "l2_miss_rate": r"^L2_total_cache_miss_rate = ([\d.]+|-?nan)",
    "shmem_bank_conflicts": r"^gpgpu_n_shmem_bkconflict = (\d+)",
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


def main(argv):
    env = sim_env()
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build", default=os.path.join(ROOT, "build", "cuda"))
    p.add_argument("--sim", default=env["GPGPU_SIM_DIR"])
    p.add_argument("--configs", default="SM75_RTX2060,SM6_TITANX")
    p.add_argument("--kernels", default="library,shared")
    p.add_argument("--modes", default="ctr,ecb")
    p.add_argument("--bits", default="128,192,256")
    p.add_argument("--waves", type=int, default=1)
    p.add_argument("--blocks", type=int, default=0, help="blocks per launch instead of waves")
    p.add_argument("--jobs", type=int, default=3)
    p.add_argument("--memory-per-run", type=float, default=5.0)
    p.add_argument("--out", default=None)
    p.add_argument("--render", metavar="JSON", help="print the table of a saved run")
    a = p.parse_args(argv)
    if a.render:
        saved = json.load(open(a.render))
        print(render(saved["runs"], saved["date"], saved["command"]), end="")
        return 0
    out = a.out or os.path.join(a.build, "model-throughput")
    os.makedirs(out, exist_ok=True)
    runner = os.path.join(ROOT, "tests", "model", "run_model.sh")
    library = os.path.join(a.build, "model", "libornith.so.0.1")

    runs = []
    for config in a.configs.split(","):
        clock, sms, threads = config_figures(a.sim, config)
        blocks = a.blocks or sms * threads * a.waves
        for kernel in a.kernels.split(","):
            for mode in a.modes.split(","):
                for bits in a.bits.split(","):
                    runs.append(dict(config=config, kernel=kernel, mode=mode, bits=int(bits),
                                     blocks=blocks, clock_mhz=clock, sms=sms))
    # Longest first (more rounds), so the parallel runs end together.
    order = sorted(range(len(runs)), key=lambda i: -runs[i]["bits"] * runs[i]["blocks"])

    running, pending = {}, list(order)
    while pending or running:
        while pending and len(running) < a.jobs and \
                (not running or available_gib() >= a.memory_per_run):
            r = runs[pending.pop(0)]
            name = "%s.%s.%s%d" % (r["config"], r["kernel"], r["mode"], r["bits"])
            r["work"] = os.path.join(out, "run", name)
            cmd = [runner, a.sim, r["config"], r["work"]]
            if r["kernel"] == "library":
                cmd += ["--library", library]
            cmd += ["--pass", "^result: exact", "--",
                    os.path.join(a.build, "bench", "model", PROGRAMS[r["kernel"]]),
                    r["mode"], str(r["bits"]), str(r["blocks"])]
            r["started"] = time.time()
            os.makedirs(os.path.dirname(r["work"]), exist_ok=True)
            r["output_file"] = r["work"] + ".out"
            with open(r["output_file"], "w") as output:
                proc = subprocess.Popen(cmd, stdout=output, stderr=subprocess.STDOUT)
            running[proc.pid] = (proc, r)
            print("started %s: %d blocks (%d KiB)" % (name, r["blocks"], r["blocks"] // 64),
                  flush=True)
        if not running:
            time.sleep(10)
            continue
        pid, status, usage = os.wait4(-1, 0)
        if pid not in running:
            continue
        proc, r = running.pop(pid)
        r["output"] = open(r["output_file"], errors="replace").read()
        r["ok"] = os.waitstatus_to_exitcode(status) == 0
        r["seconds"] = round(time.time() - r["started"])
        r["peak_gib"] = round(usage.ru_maxrss / 2**20, 2)  # the largest process: the model
        r.update(parse(os.path.join(r["work"], "log")))
        if r.get("cycles"):
            r["gb_per_s"] = 16 * r["blocks"] / (r["cycles"] / (r["clock_mhz"] * 1e6)) / 1e9
        print("%s %s.%s.%s%d: %s cycles, %s s" % ("done" if r["ok"] else "FAILED", r["config"],
              r["kernel"], r["mode"], r["bits"], r.get("cycles"), r["seconds"]), flush=True)
        write(runs, a, argv, env, out)  # what has finished, in case the rest cannot

    table = write(runs, a, argv, env, out)
    print(table)
    print("written: %s/throughput.md, throughput.json" % out)
    failed = [r for r in runs if not r.get("ok")]
    for r in failed:
        print("FAILED %s %s %s%d (log: %s/log):\n%s" % (r["config"], r["kernel"], r["mode"],
              r["bits"], r["work"], r.get("output", "")[-2000:]))
    return 1 if failed else 0


def write(runs, a, argv, env, out):
    """Writes the runs that have finished so far; returns the table."""
    done = [r for r in runs if "ok" in r]
    command = "bench/model/model_throughput.py " + " ".join(argv)
    table = render(done, datetime.date.today().isoformat(), command.strip())
    with open(os.path.join(out, "throughput.md"), "w") as f:
        f.write(table)
    with open(os.path.join(out, "throughput.json"), "w") as f:
        json.dump({"simulator": "GPGPU-Sim 4.2.0, commit %s, with scripts/gpgpu-sim/*.patch"
                   % env["GPGPU_SIM_COMMIT"], "date": datetime.date.today().isoformat(),
                   "command": command.strip(),
                   "runs": [{k: v for k, v in r.items()
                             if k not in ("output", "output_file", "work")} for r in done]},
                  f, indent=1)
    return table


def rate(v):
    return "-" if v is None else "%.1f %%" % (100 * v)


def render(runs, date, command):
    env = sim_env()
    lines = ["Simulated on GPGPU-Sim 4.2.0 (commit %s, with the project's mends), %s, `%s`."
             % (env["GPGPU_SIM_COMMIT"][:7], date, command), "",
             "| configuration | kernel | mode | key | blocks | thread blocks per SM | cycles | IPC | "
             "core MHz | simulated GB/s | L1D miss | L2 miss | shared bank conflicts | "
             "model's peak memory | simulation time |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for r in runs:
        if not r.get("ok"):
            lines.append("| %s | %s | %s | %d | %d | | FAILED | | | | | | | | |" % (
                r["config"], r["kernel"], r["mode"].upper(), r["bits"], r["blocks"]))
            continue
        lines.append("| %s | %s | %s | %d | %d | %s | %d | %.0f | %.0f | %.1f | %s | %s | %s | "
                     "%.1f GiB | %d s |" % (r["config"], r["kernel"], r["mode"].upper(), r["bits"],
                                 r["blocks"], r.get("ctas_per_sm", "-"),
                                 r["cycles"], r["ipc"], r["clock_mhz"], r["gb_per_s"],
                                 rate(r.get("l1d_miss_rate")), rate(r.get("l2_miss_rate")),
                                 r.get("shmem_bank_conflicts", "-"), r["peak_gib"], r["seconds"]))
    ratios = []
    for r in runs:
        if r["kernel"] != "library" or not r.get("ok"):
            continue
        other = [s for s in runs if s["kernel"] == "shared" and s.get("ok") and
                 (s["config"], s["mode"], s["bits"]) == (r["config"], r["mode"], r["bits"])]
        if other:
            ratios.append("| %s | %s | %d | %.1f | %.1f | %.2f |" % (
                r["config"], r["mode"].upper(), r["bits"], r["gb_per_s"], other[0]["gb_per_s"],
                r["gb_per_s"] / other[0]["gb_per_s"]))
    if ratios:
        lines += ["", "| configuration | mode | key | library GB/s | shared-table GB/s | "
                  "library / shared-table |", "|---|---|---|---|---|---|"] + ratios
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
