"""The bitsliced kernel's part of the device cost report on the built
static library: on every target (its machine code and the targets its PTX
is compiled for) each instance's loads and stores are those that the
kernel's structure gives (device_cost_test.expected_memory).

usage: device_cost_bitsliced_test.py LIB TOOLS_118 TOOLS_13 PTXAS

Exit status 77 (skipped) if a tool is not installed, with the missing
tools named; 1 if a figure differs, naming the target, the instance and
both rows' cells."""
import sys

from device_cost_test import BITSLICED, SHAPE, bitsliced_rows, expected_memory
from ornith_cost.main import JIT_ARCHS, archs, missing_tools
from ornith_cost.report import Tools, bitsliced_part, report

# The memory cells' place in a row of the bitsliced table: after kernel,
# regs, stack/local/shared, LDL/STL, occupancy, SASS/thread and SASS/block.
MEMORY_CELLS = slice(7, None)


def main(lib, tools_118, tools_13, ptxas):
    tools = Tools(tools_118, tools_13, ptxas, archs(JIT_ARCHS))
    missing = missing_tools(tools)
    if missing:
        print("skipped: these tools are not installed: %s (scripts/install-deps.sh)"
              % ", ".join(missing))
        return 77
    sections = bitsliced_rows(report([bitsliced_part(lib, SHAPE)], tools))
    failures = []
    if len(sections) != 1 + len(archs(JIT_ARCHS)):
        failures.append("sections %s, not the machine code's and one a PTX target"
                        % sorted(sections))
    for title, rows in sections.items():
        if sorted(rows) != sorted(BITSLICED):
            failures.append("%s: instances %s" % (title, sorted(rows)))
        for short, cells in sorted(rows.items()):
            if cells[MEMORY_CELLS] != expected_memory(short):
                failures.append("%s, %s: memory cells %s, expected %s" % (
                    title, short, cells[MEMORY_CELLS], expected_memory(short)))
    for f in failures:
        print("FAIL " + f)
    if not failures:
        print("ok: %d targets, %d instances each" % (len(sections), len(BITSLICED)))
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__.split("\n\n")[1])
    sys.exit(main(*sys.argv[1:]))
