"""render: the report's text: one section per target with a table of the
kernels' figures, cells as NxW (N accesses of W bits)."""
import re

from .occupancy import ARCH_LIMITS, occupancy

def count(n):
    """A count as the cells show it: 352, or 0.5 for a share of one."""
    return "%d" % n if n == int(n) else "%g" % n


def load_cell(counter, per=1):
    """'156x32 + 4x8 RO': count x width in bits, RO for the read-only path;
    the counts divided by |per|."""
    if not counter:
        return "0"
    parts = []
    for (width, ro), n in sorted(counter.items(), key=lambda kv: (-kv[0][0], kv[0][1])):
        parts.append("%sx%d%s" % (count(n / per), width, " RO" if ro else ""))
    return " + ".join(parts)


def store_cell(counter, per=1):
    """'4x32 + 1x8 (other)': count x width, what a store touches unless
    data; the counts divided by |per|."""
    if not counter:
        return "0"
    return " + ".join("%sx%d%s" % (count(n / per), w, "" if c == "data" else " (%s)" % c)
                      for (c, w), n in sorted(counter.items()))


def table(headers, rows):
    widths = [max(len(str(x)) for x in col) for col in zip(headers, *rows)]
    line = lambda cells: "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"
    return "\n".join([line(headers), "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
                     + [line(r) for r in rows])


def short_name(kernel, interface):
    """short_name returns CTR10 .. ECB14 for a kernel instance of the
    |interface|, the name itself for any other function."""
    i = interface.instance(kernel)
    return "%s%d" % (i.mode, i.rounds) if i else kernel


def kernel_order(kernel, interface):
    i = interface.instance(kernel)
    return (i.mode.lower(), i.rounds, kernel) if i else ("~", 0, kernel)


def target_report(title, arch, result, interface):
    """target_report returns the lines of one target's section: |result|
    of analysis.analyse_cubin for sm_|arch|, occupancy at the |interface|'s
    threads per block."""
    out = section_head(title, arch, result)
    if "error" in result:
        return out
    headers = ["kernel", "regs", "stack/local/shared B", "LDL/STL", "blocks/SM, occ.",
               "SASS/block", "table loads", "round-key loads", "data loads",
               "counter loads", "other loads", "stores"]
    rows, notes = [], []
    for name in sorted(result["rows"], key=lambda k: kernel_order(k, interface)):
        r = result["rows"][name]
        occ = occupancy(arch, r["res"].get("REG"), interface.threads_per_block)
        rows.append([short_name(name, interface)] + resource_cells(r) + [
            "%d, %.0f%%" % occ if occ else "n/a",
            r["dynamic"],
            load_cell(r["loads"]["table"]), load_cell(r["loads"]["round key"]),
            load_cell(r["loads"]["data"]), load_cell(r["loads"]["counter"]),
            load_cell(r["loads"]["other"]), store_cell(r["stores"])])
        for n in r["notes"]:
            notes.append("%s: %s" % (short_name(name, interface), n))
    return out + section_tail(headers, rows, notes, result)


def resource_cells(r):
    """resource_cells returns the regs, stack/local/shared and LDL/STL
    cells of a kernel's figures |r|."""
    res = r["res"]
    regs = res.get("REG")
    return [regs if regs is not None else "n/a",
            "/".join(str(res.get(k, "?")) for k in ("STACK", "LOCAL", "SHARED")),
            r["local_insns"]]


def section_head(title, arch, result):
    """section_head returns the title and producer and limit lines of one
    target's section, or the title and why its figures are n/a."""
    out = ["### " + title]
    if "error" in result:
        return out + ["", "n/a: " + result["error"], ""]
    kit = result["tool"]
    api = result["api"]
    out.append("- producer CUDA %s; disassembled with %s nvdisasm %s" % (
        "%d.%d" % (api // 10, api % 10) if api else "unknown", kit.label, kit.version))
    lim = ARCH_LIMITS.get(arch)
    out.append("- sm_%d limits: " % arch + (
        "%d threads, %d warps, %d blocks, %d registers per SM; registers per warp "
        "in units of %d, warps in steps of %d" % lim if lim else "not in the table"))
    out.append("")
    return out


def section_tail(headers, rows, notes, result):
    """section_tail returns the table of a target's section and its notes."""
    out = [table(headers, rows)]
    if notes or result["errors"]:
        out.append("")
        out += ["- " + n for n in notes + result["errors"]]
    out.append("")
    return out


def ptx_header(text):
    version = re.search(r"^\s*\.version\s+(\S+)", text, re.M)
    target = re.search(r"^\s*\.target\s+(\S+)", text, re.M)
    return (version.group(1) if version else "?"), (target.group(1) if target else "?")


