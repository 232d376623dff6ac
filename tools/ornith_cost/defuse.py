"""defuse: where the address of each memory instruction comes from. A
forward def-use pass over a function's SASS traces every register to the
kernel parameters and relocated globals its value derives from; an
address's origins then say what the access reads or writes."""
import re

from .sass import (BRANCHES, CONST_RE, EXITS, RELOC_RE, TARGET_RE, access_width, base_op,
                   is_global_memory, is_load, registers)

# A local-memory address: a register and an offset.
LOCAL_RE = re.compile(r"\[(R\d+)(?:\+(0x[0-9a-f]+))?\]")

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


def register_run(ins, operand):
    """The registers that the memory access |ins| reads or writes from its
    register |operand| on, one per 32-bit word (none for RZ)."""
    first = registers(operand.split(".")[0], False)
    if not first:
        return []
    kind = first[0].rstrip("0123456789")
    number = int(first[0][len(kind):])
    return [kind + str(number + j) for j in range(max(1, access_width(ins.op) // 32))]


def spill(ins, state):
    """Carries origins through a local-memory store or load |ins| (a
    spill and its refill) in |state|: a word at [R+offset] is a slot of
    its own, so a pointer that ptxas spills keeps its origins. A load from
    any other local address derives from nothing."""
    store = base_op(ins.op) == "STL"
    mem, reg = ins.operands if store else reversed(ins.operands)
    m = LOCAL_RE.search(mem)
    words = max(1, access_width(ins.op) // 32)
    slots = ["local %s+%d" % (m.group(1), int(m.group(2) or "0", 16) + 4 * j)
             for j in range(words)] if m else [None] * words
    regs = register_run(ins, reg) or [None] * words
    for slot, r in zip(slots, regs):
        to, value = (slot, state.get(r, frozenset())) if store else (r, state.get(slot, frozenset()))
        if to is not None:
            state[to] = value | state.get(to, frozenset()) if ins.pred else value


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
        if base_op(ins.op) in ("STL", "LDL") and len(ops) == 2:
            spill(ins, state)
        elif ops and re.fullmatch(r"U?R\d+(\.\w+)*", ops[0]) and not ops[0].startswith(("RZ", "URZ")):
            if is_load(ins.op) and is_global_memory(ins.op):
                dests = register_run(ins, ops[0])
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


# What a load and a store through a kernel parameter touch, by the
# parameter's role (its name in the kernel's interface), for the roles
# whose accesses touch one thing. The library's captured pointers (loader,
# storer) depend on the mode and on which pointer it is: category has them.
ROLES = {"round_keys": ("round key", "round key"), "counter": ("counter", "other"),
         "input": ("data", "other"), "output": ("other", "data")}


def category(mode, found, store, interface):
    """category returns which of CATEGORIES an access of a |mode| ("CTR"
    or "ECB") kernel touches, from its address's origins |found|; |store|
    for a store. The parameters' roles (interface.parameters, by ordinal)
    and the table names come from the kernel |interface|
    (ornith_object.kernels.Interface or bitsliced.Kernels)."""
    syms = {o[1] for o in found if o[0] == "sym"}
    params = {o[1:] for o in found if o[0] == "param"}
    # A table base in the address makes it a lookup, even where a register
    # of the index also held a pointer on some path.
    if syms & set(interface.tables):
        return "table"
    if len(params) != 1 or syms:
        return "other"
    ordinal, pointer = params.pop()
    role = interface.parameters[ordinal] if ordinal < len(interface.parameters) else None
    if role in ROLES:
        return ROLES[role][int(store)]
    if role == "loader":
        return "other" if store else "counter" if mode == "CTR" else "data"
    if role == "storer":  # the output, then (CTR) the input
        return "data" if pointer == (0 if store else 1) else "other"
    return "other"
