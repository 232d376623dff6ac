"""analysis: the figures of one cubin: per kernel its dynamic instruction
count for one block, its global loads and stores by what they touch, its
local-memory instructions and its resources."""
import collections
import os
import re

from ornith_object import elf, nvinfo
from ornith_object.errors import ReadError

from .defuse import CATEGORIES, Origins, address_origins, category, trace_origins
from .path import dynamic_path
from .sass import (access_width, base_op, is_global_memory, is_load, parse_function, parse_sass,
                   read_only)
from .tools import ToolError, resources, run


def constant_symbols(obj):
    """constant_symbols returns {(bank, offset): symbol}: the relocated
    words of the global constant banks of the cubin Elf |obj|
    (.nv.constant4 holds the tables' addresses on sm_75 and later)."""
    out = {}
    for s in obj.sections:
        m = re.fullmatch(r"\.nv\.constant(\d+)", s.name)
        if m:
            for offset, name in obj.relocated_words(s).items():
                out[(int(m.group(1)), offset)] = name
    return out


def analyse_function(name, lines, info, consts, interface):
    """analyse_function returns the figures of kernel |name| from its SASS
    |lines|, its nvinfo.KernelInfo |info|, the relocated constant words
    |consts| and the kernel |interface|: a dict of dynamic (instructions
    on one block's path), static, loads ({category: Counter of (width,
    read-only)}), stores (Counter of (category, width)), local_insns and
    notes."""
    insns, labels = parse_function(lines)
    instance = interface.instance(name)
    rounds = instance.rounds if instance else 10
    mode = instance.mode if instance else "?"
    origins = Origins(info, consts)
    states = trace_origins(insns, labels, origins)
    counts, notes = dynamic_path(insns, labels, rounds)
    loads = {c: collections.Counter() for c in CATEGORIES}
    stores = collections.Counter()
    local = 0
    for ins, n, state in zip(insns, counts, states):
        if base_op(ins.op) in ("LDL", "STL"):
            local += 1
        if not n or not is_global_memory(ins.op):
            continue
        what = category(mode, address_origins(ins, state, origins), not is_load(ins.op), interface)
        if is_load(ins.op):
            loads[what][(access_width(ins.op), read_only(ins.op))] += n
        else:
            stores[(what, access_width(ins.op))] += n
    return {"dynamic": sum(counts), "static": len(insns), "loads": loads,
            "stores": stores, "local_insns": local, "notes": notes}


def analyse_cubin(data, toolkits, path, interface):
    """analyse_cubin disassembles the cubin |data| (written to |path|) with
    the first of |toolkits| that reads it (the CUDA 11.8 tools first for
    code that CUDA 11 or 12 made) and returns {"rows": {kernel: figures
    and "res"}, "tool", "api", "errors"}, or {"error": why} if the cubin
    cannot be read or no toolkit disassembles it."""
    with open(path, "wb") as f:
        f.write(data)
    try:
        obj = elf.Elf(data, os.path.basename(path))
        infos = nvinfo.kernel_infos(obj)
        consts = constant_symbols(obj)
    except ReadError as err:
        return {"error": str(err)}
    api = next((i.api_version for i in infos.values() if i.api_version), None)
    order = list(toolkits)
    if api is not None and api < 130:
        order.reverse()  # CUDA 11/12 code: the 11.8 tools first
    errors = []
    for kit in order:
        if not kit.nvdisasm:
            continue
        code, sass, err = run([kit.nvdisasm, "-c", path])
        if code != 0:
            last = (err.strip().splitlines() or ["exit status %d" % code])[-1]
            errors.append("%s nvdisasm: %s" % (kit.label, last))
            continue
        try:
            res = resources(kit.cuobjdump, path)
        except ToolError as err:
            res = {}
            errors.append("%s cuobjdump: %s" % (kit.label, err))
        rows = {}
        for name, lines in parse_sass(sass).items():
            row = analyse_function(name, lines, infos.get(name, nvinfo.NO_INFO), consts, interface)
            row["res"] = res.get(name, {})
            rows[name] = row
        return {"rows": rows, "tool": kit, "api": api, "errors": errors}
    missing = [k.label for k in toolkits if not k.nvdisasm]
    if missing:
        errors.append("no %s tools (scripts/install-deps.sh installs them; the build "
                      "names their place)" % " or ".join(missing))
    return {"error": "; ".join(errors)}
