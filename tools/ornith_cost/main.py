"""device_cost.py: the device cost report of a built libornith (no GPU needed).

usage: device_cost.py LIB --interface FILE --tools-118 DIR --tools-13 DIR --ptxas PATH
                          [--bitsliced LIB --bitsliced-tuning FILE]
                          [--jit-archs 80,90] [--output FILE] [--skip-without-tools]

Reads the device image (section .nv_fatbin) of LIB and prints, per kernel
instance (CTR10 .. ECB14) and per machine-code target: registers, stack,
local and shared memory, local-memory instructions (spills), theoretical
occupancy at the kernel's threads per block, dynamic SASS instructions for
one 16-byte block, and the global loads and stores of that block by what
they read (tables, round keys, data, counter), with widths and whether they
take the read-only path. The image's PTX is also compiled with a newer
ptxas for the --jit-archs targets: what a newer GPU runs from the image.

With --bitsliced, a second part covers the bitsliced kernel's static
library (its members' device images): per instance and target, registers,
stack, local and shared memory, local-memory instructions, occupancy and
resident threads per SM at the launch's threads per block, and the dynamic
SASS instructions and global loads and stores (round keys, data, counter)
of one thread's whole batch of blocks and per 16-byte block (the thread's
divided by its blocks). The launch shape is read from --bitsliced-tuning
(bitsliced/tuning.h: kThreadsPerBlock, kLanes).

Machine code is disassembled with the toolkit that matches its producer:
CUDA 11.8's nvdisasm and cuobjdump (--tools-118) for code made by CUDA
11/12, CUDA 13's (--tools-13, which scripts/install-deps.sh installs from
PyPI) for code made by CUDA 13. The build passes all three tool paths.

How the figures are counted:
- Dynamic instructions: the path of one thread that encrypts one block, as
  in the library's launch (one block per thread): the i >= n exit is not
  taken, the grid-stride loop runs once (exit paths are taken once the
  block's stores are done), and a loop that remains in the block (a rolled
  round loop) runs its trip count. The trip count is read from the SASS:
  the loop counter's initial value before the loop, its step inside the
  loop and the compare against an immediate at the latch, run forward; if
  that pattern is not there it is taken as Nr - 2 (rounds 2 .. Nr-1) and
  the report says so. A loop whose exit test is a forward branch right
  before an unconditional back edge (`@!P0 BRA out; BRA head`) counts the
  same way, the exit taken on its last pass. Every instruction on the
  path counts once per pass, NOPs and barriers included. Other branches:
  an unconditional one is followed, a conditional forward one is taken as
  not taken (the report says so), a SYNC goes to the label of the SSY
  before it (sm_52's reconvergence), and BSSY/BSYNC are passed straight
  through. The library's kernel has no divergent branch of its own; the
  bitsliced kernel's one is its partial batch (a test per block), whose
  branch ptxas lays out as taken, so that its whole batch is the path
  counted: the grid-stride loop once, the round loop its Nr - 1 passes.
- Loads and stores: the address registers of each global memory
  instruction are traced back (a forward def-use pass over the function,
  merged at joins until nothing changes) to the kernel parameters and
  relocated globals they derive from: a device table (from 32@lo/32@hi
  relocations or from relocated words of constant bank 4) is a table
  lookup; the round-key parameter is the round keys; the loader's pointer
  is the counter in CTR, the input in ECB; the storer holds the output,
  then in CTR the input. The bitsliced kernel's parameters are the sliced
  round keys, the counter, the input and the output. Values that are
  loaded from memory carry no origin, so a table index derived from data
  does not make its lookup a data load; a register spilled to local
  memory and refilled (STL/LDL at one stack offset) keeps its origins. The
  parameters' offsets come from the cubin's parameter attributes, their
  roles and the table names from the kernel interface (--interface,
  gpu/kernel_interface.txt; the bitsliced kernel's in bitsliced.Kernels).
- Read-only path: a load with .CI, .CONSTANT or .NC (LDG.E.CI,
  LDG.E.CONSTANT, LDG.E.128.CONSTANT, ...); plain LDG.E otherwise.

Exit status: 0 once the image has been read, whatever the figures; 2 if the
object cannot be read (no such file, not ELF, no device image, a damaged fat
binary), with the reason on stderr; with --skip-without-tools, 77 (skipped)
instead of the report if figures are n/a and a tool is not where the build
said. A tool that is missing or fails makes the affected rows n/a and is
named in the report.
"""
import argparse
import os
import sys

from ornith_object import ReadError, kernels

from .bitsliced import read_shape
from .report import Tools, bitsliced_part, library_part, report
from .tools import executable


# The targets that the image's PTX is compiled for unless told.
JIT_ARCHS = "80,90"


def archs(text):
    """The targets of a comma-separated list: [80, 90] of "80,90"."""
    return [int(a) for a in text.split(",") if a.strip()]


def missing_tools(tools):
    """The tools of |tools| that are not there."""
    paths = [os.path.join(d, t) for d in (tools.cuda118, tools.cuda13)
             for t in ("nvdisasm", "cuobjdump")] + [tools.ptxas]
    return [p for p in paths if not executable(p)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("lib", help="the built libornith.so.0.1")
    parser.add_argument("--interface", required=True,
                        help="the kernel's interface (gpu/kernel_interface.txt)")
    parser.add_argument("--tools-118", required=True,
                        help="directory of CUDA 11.8's nvdisasm and cuobjdump")
    parser.add_argument("--tools-13", required=True,
                        help="directory of CUDA 13's nvdisasm and cuobjdump")
    parser.add_argument("--ptxas", required=True, help="the newer toolkit's ptxas")
    parser.add_argument("--jit-archs", default=JIT_ARCHS,
                        help="targets to compile the image's PTX for")
    parser.add_argument("--bitsliced", help="the built bitsliced kernel's static library")
    parser.add_argument("--bitsliced-tuning", help="its tuning header (bitsliced/tuning.h)")
    parser.add_argument("--output", help="also write the report to this file")
    parser.add_argument("--skip-without-tools", action="store_true",
                        help="exit 77 (skipped) if figures are n/a for want of a tool")
    args = parser.parse_args()
    tools = Tools(args.tools_118, args.tools_13, args.ptxas, archs(args.jit_archs))
    if bool(args.bitsliced) != bool(args.bitsliced_tuning):
        parser.error("--bitsliced and --bitsliced-tuning go together")
    try:
        parts = [library_part(args.lib, kernels.Interface(args.interface))]
        if args.bitsliced:
            parts.append(bitsliced_part(args.bitsliced, read_shape(args.bitsliced_tuning)))
        text = report(parts, tools)
    except ReadError as err:
        print("device_cost.py: %s" % err, file=sys.stderr)
        return 2
    missing = missing_tools(tools)
    if args.skip_without_tools and missing and "\nn/a: " in text:
        print("device_cost.py: skipped: figures are n/a and these tools are not installed: "
              "%s (scripts/install-deps.sh)" % ", ".join(missing))
        return 77
    print(text)
    if args.output:
        with open(args.output, "w") as f:
            f.write(text + "\n")
    return 0
