"""bitsliced: the report's part for the bitsliced kernel (bitsliced/, the
static library ornith_bitsliced): its launch shape, read from
bitsliced/tuning.h, its instances bitsliced_aes<Nr, Ctr> by their names,
and its table (per thread and per 16-byte block)."""
import collections
import re

from ornith_object import kernels
from ornith_object.errors import ReadError

from .occupancy import occupancy
from .render import (kernel_order, load_cell, resource_cells, section_head, section_tail,
                     short_name, store_cell)

# Threads per thread block of its launches, and the 16-byte blocks each
# thread encrypts per batch.
Shape = collections.namedtuple("Shape", "threads_per_block blocks_per_thread")


def read_shape(path):
    """read_shape returns the Shape that the tuning header at |path| gives
    (kThreadsPerBlock, kLanes). Raises ReadError if it lacks one."""
    try:
        with open(path) as f:
            text = f.read()
    except OSError as err:
        raise ReadError("%s: %s" % (path, err.strerror))

    def constant(name):
        m = re.search(r"constexpr unsigned %s = (\d+);" % name, text)
        if not m:
            raise ReadError("%s: no constexpr unsigned %s" % (path, name))
        return int(m.group(1))
    return Shape(constant("kThreadsPerBlock"), constant("kLanes"))


class Kernels:
    """Kernels: the bitsliced kernel's instances as the analysis asks an
    interface about them. It reads no device table; its parameters'
    roles, in order (bitsliced.cu's sliced, counter, in, out, n), say what
    its loads and stores touch."""

    tables = ()
    parameters = ("round_keys", "counter", "input", "output", "blocks")
    NAME = re.compile(r"13bitsliced_aesILi(\d+)ELb([01])E")

    def instance(self, name):
        m = self.NAME.search(name)
        if not m:
            return None
        return kernels.Instance("CTR" if m.group(2) == "1" else "ECB", int(m.group(1)), name)


def shape_line(shape):
    return ("- occupancy at %d threads per block; SASS and memory figures per thread for one "
            "whole batch of %d 16-byte blocks (the grid-stride loop once, the partial-batch "
            "branch not taken), and per block (divided by %d): SASS/block, and in a memory "
            "cell's parentheses" % (shape.threads_per_block, shape.blocks_per_thread,
                                    shape.blocks_per_thread))


# The memory columns, a thread's and a block's: (header, category, cell).
MEMORY = [("round-key loads", "round key", load_cell), ("data loads", "data", load_cell),
          ("counter loads", "counter", load_cell), ("other loads", "other", load_cell),
          ("stores", None, store_cell)]


def memory_cells(r, blocks):
    """The memory cells of a kernel's figures |r|: a thread's counts, and in
    parentheses the same over its |blocks| blocks."""
    out = []
    for _, what, cell in MEMORY:
        counter = r["stores"] if what is None else r["loads"][what]
        out.append(cell(counter) if not counter else
                   "%s (%s)" % (cell(counter), cell(counter, blocks)))
    return out


def target_report(title, arch, result, shape):
    """target_report returns the lines of one target's section of the
    bitsliced kernel: |result| of analysis.analyse_cubin for sm_|arch| with
    Kernels, occupancy at the |shape|'s threads per block."""
    out = section_head(title, arch, result)
    if "error" in result:
        return out
    headers = ["kernel", "regs", "stack/local/shared B", "LDL/STL", "blocks/SM, threads/SM, occ.",
               "SASS/thread", "SASS/block"] + [header for header, _, _ in MEMORY]
    rows, notes, names = [], [], Kernels()
    for name in sorted(result["rows"], key=lambda k: kernel_order(k, names)):
        r = result["rows"][name]
        occ = occupancy(arch, r["res"].get("REG"), shape.threads_per_block)
        rows.append([short_name(name, names)] + resource_cells(r) + [
            "%d, %d, %.0f%%" % (occ[0], occ[0] * shape.threads_per_block, occ[1])
            if occ else "n/a",
            r["dynamic"], "%.1f" % (r["dynamic"] / shape.blocks_per_thread)] +
            memory_cells(r, shape.blocks_per_thread))
        notes += ["%s: %s" % (short_name(name, names), n) for n in r["notes"]]
    return out + section_tail(headers, rows, notes, result)
