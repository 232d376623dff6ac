"""defuse: where the address of each memory instruction comes from. A
forward def-use pass over a function's SASS traces every register to the
kernel parameters and relocated globals its value derives from; an
address's origins then say what the access reads or writes."""
import re

from .sass import (BRANCHES, CONST_RE, EXITS, RELOC_RE, TARGET_RE, access_width, base_op,
                   is_global_memory, is_load, registers)

# What a global memory access touches.
CATEGORIES = ("table", "round key", "data", "counter", "other")

class Origins:
    """What a value derives from: kernel parameters, as (ordinal, pointer
    index within it), and relocated global symbols."""

    def __init__(self, info, consts):
        self.base, self.params, self.consts = info.param_base, info.params, consts

    def of_operand(self, text):
        out = set()
        for name in RELOC_RE.findall(text):
            out.add(("sym", name))
        for bank, off in CONST_RE.findall(text):
            bank, off = int(bank, 16), 0 if off.endswith("RZ") else int(off, 16)
            if bank == 0 and self.base is not None:
                rel = off - self.base
                for ordinal, (start, size) in self.params.items():
                    if start <= rel < start + size:
                        out.add(("param", ordinal, (rel - start) // 8))
            elif (bank, off & ~7) in self.consts:
                out.add(("sym", self.consts[(bank, off & ~7)]))
        return out


def successors(insns, labels, k):
    ins = insns[k]
    base = base_op(ins.op)
    target = TARGET_RE.search(" ".join(ins.operands))
    nxt = [k + 1] if k + 1 < len(insns) else []
    if base in EXITS:
        return nxt if ins.pred else []
    if base in BRANCHES and target and target.group(1) in labels:
        t = labels[target.group(1)]
        return [t] + nxt if (ins.pred or base == "CALL") else [t]
    return nxt


def trace_origins(insns, labels, origins):
    """For each instruction, {register: origins} on entry: a forward pass
    over the function, merged at joins, repeated until nothing changes."""
    state_in = [None] * len(insns)
    state_in[0] = {}
    work = [0]
    while work:
        k = work.pop()
        state = dict(state_in[k])
        ins = insns[k]
        ops = ins.operands
        # 64-bit operands name register pairs: all of them in a .64
        # instruction, the destination and the addend of IMAD.WIDE.
        wide = ".64" in ins.op or "WIDE" in ins.op
        wide_source = lambda j: ".64" in ins.op or ("WIDE" in ins.op and j == len(ops) - 1)
        if ops and re.fullmatch(r"U?R\d+(\.\w+)*", ops[0]) and not ops[0].startswith(("RZ", "URZ")):
            if is_load(ins.op) and is_global_memory(ins.op):
                dests = registers(ops[0].split(".")[0], False)
                first = int(re.search(r"\d+", dests[0]).group())
                kind = dests[0].rstrip("0123456789")
                dests = [kind + str(first + j) for j in range(max(1, access_width(ins.op) // 32))]
                value = frozenset()  # a value read from memory, not a pointer
            else:
                dests = registers(ops[0].split(".")[0], wide)
                src = set()
                for j, o in enumerate(ops[1:], 1):
                    src |= origins.of_operand(o)
                    for r in registers(o, wide_source(j)):
                        src |= state.get(r, frozenset())
                value = frozenset(src)
            for d in dests:
                state[d] = value | state.get(d, frozenset()) if ins.pred else value
        for s in successors(insns, labels, k):
            old = state_in[s]
            if old is None:
                state_in[s] = dict(state)
                work.append(s)
                continue
            changed = False
            for r, v in state.items():
                if not v <= old.get(r, frozenset()):
                    old[r] = old.get(r, frozenset()) | v
                    changed = True
            if changed:
                work.append(s)
    return [s if s is not None else {} for s in state_in]


def address_origins(ins, state, origins):
    mem = next((o for o in ins.operands if "[" in o and not o.startswith("c[")), "")
    mem = re.sub(r"^desc\[[^\]]*\]", "", mem)  # the memory descriptor is no address
    out = set(origins.of_operand(mem))
    for r in registers(mem, True):
        out |= state.get(r, frozenset())
    return out


def category(mode, found, store, interface):
    """category returns which of CATEGORIES an access of a |mode| ("CTR"
    or "ECB") kernel touches, from its address's origins |found|; |store|
    for a store. The parameters' roles and the table names come from the
    kernel |interface| (ornith_object.kernels.Interface)."""
    syms = {o[1] for o in found if o[0] == "sym"}
    params = {o[1:] for o in found if o[0] == "param"}
    # A table base in the address makes it a lookup, even where a register
    # of the index also held a pointer on some path.
    if syms & set(interface.tables):
        return "table"
    if len(params) != 1 or syms:
        return "other"
    ordinal, pointer = params.pop()
    if ordinal == interface.parameter("round_keys"):
        return "round key"
    if ordinal == interface.parameter("loader"):
        return "other" if store else "counter" if mode == "CTR" else "data"
    if ordinal == interface.parameter("storer"):  # the output, then (CTR) the input
        return "data" if pointer == (0 if store else 1) else "other"
    return "other"
