"""path: the dynamic path of one thread that encrypts one block, and the
trip counts of the loops on it, read from the SASS."""
import re

from .sass import BRANCHES, EXITS, TARGET_RE, base_op, is_global_store

COMPARE = {"NE": lambda a, b: a != b, "EQ": lambda a, b: a == b,
           "LT": lambda a, b: a < b, "LE": lambda a, b: a <= b,
           "GT": lambda a, b: a > b, "GE": lambda a, b: a >= b}


def immediate(text):
    if text in ("RZ", "URZ"):
        return 0
    m = re.fullmatch(r"(-?)0x([0-9a-f]+)", text)
    return (-1 if m.group(1) else 1) * int(m.group(2), 16) if m else None


def counter_step(ins, reg):
    """The step if |ins| adds an immediate to |reg| in place, else None."""
    ops = ins.operands
    if not ops or ops[0] != reg or ins.pred:
        return None
    srcs = ops[1:]
    if reg not in srcs:
        return None
    rest = [immediate(o) for o in srcs if o != reg]
    if base_op(ins.op) in ("IADD", "IADD32I", "IADD3", "VIADD", "UIADD3") and \
            None not in rest and sum(1 for v in rest if v) == 1:
        return sum(rest)
    return None


def counter_init(ins, reg):
    """The value if |ins| sets |reg| to an immediate, else None."""
    ops = ins.operands
    if not ops or ops[0] != reg or ins.pred:
        return None
    base = base_op(ins.op)
    if base in ("MOV", "MOV32I") and len(ops) == 2:
        return immediate(ops[1])
    if ins.op.startswith("IMAD.MOV") and len(ops) == 4 and ops[1] == ops[2] == "RZ":
        return immediate(ops[3])
    if base == "CS2R" and ops[1:] == ["SRZ"]:
        return 0
    return None


def trip_count(insns, top, latch, rounds, exits=False):
    """(passes, how) of the loop from |top| to the branch at |latch|: its
    back edge, or with |exits| its exit test (the loop goes on while that
    branch is not taken)."""
    branch = insns[latch]
    negate = branch.pred.startswith("@!") != exits
    pred = branch.pred.lstrip("@!")
    for k in range(latch - 1, top - 1, -1):
        ins = insns[k]
        if ins.op.startswith("ISETP") and ins.operands and ins.operands[0] == pred:
            cond = next((m for m in ins.op.split(".") if m in COMPARE), None)
            reg, limit = ins.operands[2], immediate(ins.operands[3])
            steps = [(j, counter_step(insns[j], reg)) for j in range(top, latch)]
            steps = [(j, s) for j, s in steps if s is not None]
            writes = [j for j in range(top, latch)
                      if insns[j].operands and insns[j].operands[0] == reg]
            init = None
            for j in range(top - 1, -1, -1):
                if insns[j].operands and insns[j].operands[0] == reg:
                    init = counter_init(insns[j], reg)
                    break
            if cond and limit is not None and init is not None and len(steps) == 1 \
                    and len(writes) == 1:
                at, step = steps[0]
                value, passes = init, 0
                while passes < 4096:
                    passes += 1
                    if at < k:
                        value += step
                    again = COMPARE[cond](value, limit) != negate
                    if at > k:
                        value += step
                    if not again:
                        return passes, "counter %s from %d by %+d until %s %d fails" % (
                            reg, init, step, cond, limit)
            break
    return rounds - 2, "assumed Nr-2 (no counter compare found at 0x%x)" % branch.addr


def label_operand(ins, labels):
    """The index of the label that |ins| names (a branch's, SSY's), else
    None."""
    m = TARGET_RE.search(" ".join(ins.operands))
    return labels.get(m.group(1)) if m else None


def target(ins, labels):
    """The index of the label that the branch |ins| goes to, else None."""
    return label_operand(ins, labels) if base_op(ins.op) in BRANCHES else None


def exit_test_head(insns, labels, k):
    """The head of the loop whose exit test is the forward branch at |k|
    (`@P0 BRA out` right before the loop's unconditional `BRA head`), or
    None."""
    if k + 1 >= len(insns) or insns[k + 1].pred:
        return None
    head = target(insns[k + 1], labels)
    return head if head is not None and head <= k else None


def dynamic_path(insns, labels, rounds):
    """(passes per instruction, loop notes) for one thread doing one block."""
    counts = [0] * len(insns)
    notes = []
    trips = {}
    stored = False
    # The labels of the SSYs passed, innermost last: a SYNC goes to its
    # SSY's label (sm_52's reconvergence, after one side of a branch).
    reconverge = []
    k, steps = 0, 0
    while 0 <= k < len(insns) and steps < 10 ** 6:
        ins = insns[k]
        counts[k] += 1
        steps += 1
        base = base_op(ins.op)
        if is_global_store(ins.op):
            stored = True
        if base == "SSY" and label_operand(ins, labels) is not None:
            reconverge.append(label_operand(ins, labels))
        if base == "SYNC" and not ins.pred and reconverge:
            k = reconverge.pop()
            continue
        if base in EXITS:
            if not ins.pred or stored:
                break
            k += 1
            continue
        t = target(ins, labels)
        if t is None:
            k += 1
            continue
        head = exit_test_head(insns, labels, k) if ins.pred and t > k else None
        to_exit = insns[t].op.startswith("EXIT") if t < len(insns) else False
        if t <= k and any(is_global_store(insns[j].op) for j in range(t, k)):
            taken = not stored  # the grid-stride loop: once
        elif to_exit:
            taken = stored
        elif not ins.pred:
            taken = True
        elif head is not None and any(is_global_store(insns[j].op) for j in range(head, k)):
            taken = stored  # the grid-stride loop's exit test: once
        elif t <= k or head is not None:  # a loop inside the block
            top, exits = (t, False) if head is None else (head, True)
            if k not in trips:
                passes, how = trip_count(insns, top, k, rounds, exits)
                trips[k] = passes - 1
                notes.append("loop 0x%x-0x%x: %d passes (%s)" % (
                    insns[top].addr, insns[k + exits].addr, passes, how))
            taken = (trips[k] > 0) != exits
            trips[k] -= 1
            if trips[k] < 0:
                del trips[k]
        else:
            taken = False
            notes.append("forward branch at 0x%x assumed not taken" % ins.addr)
        k = t if taken else k + 1
    if steps >= 10 ** 6:
        notes.append("the path did not reach EXIT in 10^6 steps: its count is not valid")
    return counts, notes

