"""Unit tests of the device cost report on small SASS listings: loop trip
counts, the dynamic path, address origins by category, occupancy; the
bitsliced kernel's parameter roles and whole batch, its table, and its
tables in the kept reports (bench/results/), whose loads and stores are
those of expected_memory (device_cost_bitsliced_test.py checks the built
kernel's against it too). CTest puts tools/ on the import path and names the
kernel's interface in ORNITH_KERNEL_INTERFACE."""
import os
import re
import unittest

from ornith_cost import bitsliced
from ornith_cost.analysis import analyse_function
from ornith_cost.occupancy import occupancy
from ornith_cost.render import load_cell, short_name, store_cell, table
from ornith_cost.sass import parse_sass
from ornith_object import kernels, nvinfo

INTERFACE = kernels.Interface(os.environ["ORNITH_KERNEL_INTERFACE"])
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SHAPE = bitsliced.read_shape(os.path.join(ROOT, "bitsliced", "tuning.h"))
RESULTS = [os.path.join(ROOT, "bench", "results", f)
           for f in ("device_cost.md", "device_cost-cuda-latest.md")]
# The bitsliced kernel's instances, by mode and rounds.
BITSLICED = {"%s%d" % (m, r): "_ZN6ornith9bitsliced13bitsliced_aesILi%dELb%dEEEvPKNS0_5Block"
             "EPKhS4_PS2_m" % (r, m == "CTR") for m in ("CTR", "ECB") for r in (10, 12, 14)}

SM52 = """
.text.k:
        /*0008*/                   MOV R4, c[0x0][0x140] ;
        /*0010*/                   MOV R5, c[0x0][0x144] ;
        /*0018*/                   LDG.E.U8 R3, [R4+0xf] ;
        /*0028*/                   MOV R24, c[0x0][0x158] ;
        /*0030*/                   MOV R25, c[0x0][0x15c] ;
        /*0038*/                   MOV32I R43, 32@lo(cTe3) ;
        /*0048*/                   MOV32I R45, 32@hi(cTe3) ;
        /*0050*/                   MOV R21, RZ ;
.L_x_6:
        /*0058*/                   LDG.E R2, [R24+0xc] ;
        /*0068*/                   ISCADD R6.CC, R2, R43, 0x2 ;
        /*0070*/                   IADD.X R7, R45, RZ ;
        /*0078*/         {         IADD32I R21, R21, 0x1 ;
        /*0088*/                   LDG.E.CI R3, [R6]         }
        /*0090*/                   IADD32I R24.CC, R24, 0x10 ;
        /*0098*/                   IADD.X R25, RZ, R25 ;
        /*00a8*/                   ISETP.NE.AND P0, PT, R21, 0x8, PT ;
        /*00b0*/               @P0 BRA `(.L_x_6) ;
        /*00b8*/                   MOV R8, c[0x0][0x150] ;
        /*00c8*/                   MOV R9, c[0x0][0x154] ;
        /*00d0*/                   LDG.E R10, [R8] ;
        /*00d8*/                   MOV R8, c[0x0][0x148] ;
        /*00e8*/                   MOV R9, c[0x0][0x14c] ;
        /*00f0*/                   STG.E [R8], R3 ;
        /*00f8*/                   STG.E [R24], R3 ;
        /*0108*/                   EXIT ;
"""
SM90 = """
.text.k:
        /*0000*/                   ULDC.64 UR6, c[0x0][0x208] ;
        /*0010*/                   ULDC.64 UR8, c[0x4][0x18] ;
        /*0020*/                   LDC.64 R26, c[0x0][0x210] ;
        /*0030*/                   LDG.E.U8 R0, desc[UR6][R26.64+0xf] ;
        /*0040*/                   IMAD.WIDE.U32 R4, R0, 0x4, UR8 ;
        /*0050*/                   LDG.E.CONSTANT R5, desc[UR6][R4.64] ;
        /*0060*/                   LDG.E.128 R8, desc[UR6][R26.64] ;
        /*0070*/                   IADD3 R8, R8, R9, RZ ;
        /*0080*/                   LDG.E R1, desc[UR6][R8.64] ;
        /*0090*/                   EXIT ;
"""


def analyse(sass, base, mode):
    """The figures of |sass| as the 10-round instance of |mode|, its
    parameters at |base| in constant bank 0 and cTe3's address in word
    0x18 of constant bank 4."""
    params = {0: (0, 8), 1: (8, 16 if mode == "CTR" else 8), 2: (24, 8), 3: (32, 8)}
    name = next(i.name for i in INTERFACE.instances if i.mode == mode and i.rounds == 10)
    lines = parse_sass(sass.replace(".text.k", ".text." + name))[name]
    return analyse_function(name, lines, nvinfo.KernelInfo(base, params, 118),
                            {(4, 0x18): "cTe3"}, INTERFACE)


class Classifier(unittest.TestCase):
    def test_sm52_loop_and_origins(self):
        r = analyse(SM52, 0x140, "CTR")
        # 8 straight, 9 in the loop (8 passes), 8 after it.
        self.assertEqual(r["dynamic"], 8 + 9 * 8 + 8)
        self.assertEqual(r["loads"]["counter"], {(8, False): 1})
        self.assertEqual(r["loads"]["round key"], {(32, False): 8})
        self.assertEqual(r["loads"]["table"], {(32, True): 8})
        self.assertEqual(r["loads"]["data"], {(32, False): 1})  # storer's input
        self.assertEqual(r["stores"], {("data", 32): 1, ("round key", 32): 1})
        self.assertIn("counter R21 from 0 by +1", r["notes"][0])

    def test_sm90_constant_bank_table_and_wide_loads(self):
        r = analyse(SM90, 0x210, "ECB")
        self.assertEqual(r["loads"]["data"], {(8, False): 1, (128, False): 1})
        self.assertEqual(r["loads"]["table"], {(32, True): 1})
        # An address made from loaded values derives from no pointer.
        self.assertEqual(r["loads"]["other"], {(32, False): 1})

    def test_exit_by_call_and_counting_down(self):
        sass = """
.text.k:
    /*0000*/                   ISETP.GE.U32.AND P0, PT, R3, c[0x0][0x180], PT ;
    /*0010*/               @P0 EXIT ;
.L_x_10:
    /*0020*/                   IMAD.MOV.U32 R14, RZ, RZ, c[0x0][0x160] ;
    /*0030*/                   IMAD.MOV.U32 R15, RZ, RZ, c[0x0][0x164] ;
    /*0040*/                   LDG.E R10, [R14.64] ;
    /*0050*/                   IMAD.MOV.U32 R20, RZ, RZ, 0x3 ;
.L_x_8:
    /*0060*/                   IADD3 R20, R20, -0x1, RZ ;
    /*0070*/                   ISETP.NE.AND P1, PT, R20, RZ, PT ;
    /*0080*/               @P1 BRA `(.L_x_8) ;
    /*0090*/                   STG.E [R14.64], R10 ;
    /*00a0*/                   ISETP.GE.U32.AND P0, PT, R3, c[0x0][0x180], PT ;
    /*00b0*/               @P0 CALL.REL.NOINC `(.L_x_9) ;
    /*00c0*/                   BRA `(.L_x_10) ;
.L_x_9:
    /*00d0*/                   EXIT ;
"""
        r = analyse(sass, 0x160, "ECB")
        self.assertEqual(r["dynamic"], 2 + 4 + 3 * 3 + 3 + 1)
        self.assertIn("3 passes (counter R20 from 3 by -1", r["notes"][0])
        self.assertEqual(r["loads"]["data"], {(32, False): 1})
        self.assertEqual(r["stores"], {("other", 32): 1})  # through the loader's pointer

    def test_loop_without_counter_runs_nr_minus_2(self):
        sass = """
.text.k:
    /*0000*/                   MOV R2, RZ ;
.L_x_1:
    /*0010*/                   ISETP.NE.AND P1, PT, R2, R4, PT ;
    /*0020*/               @P1 BRA `(.L_x_1) ;
    /*0030*/                   EXIT ;
"""
        r = analyse(sass, 0x140, "CTR")
        self.assertEqual(r["dynamic"], 1 + 2 * 8 + 1)
        self.assertIn("assumed Nr-2", r["notes"][0])

    def test_loop_with_exit_test_before_back_edge(self):
        # ptxas for sm_80 rotates the bitsliced kernel's round loop: the
        # exit test, then an unconditional back edge.
        sass = """
.text.k:
    /*0000*/                   MOV R0, RZ ;
.L_x_1:
    /*0010*/                   IADD3 R0, R0, 0x1, RZ ;
    /*0020*/                   ISETP.NE.AND P0, PT, R0, 0x9, PT ;
    /*0030*/              @!P0 CALL.REL.NOINC `(.L_x_2) ;
    /*0040*/                   BRA `(.L_x_1) ;
.L_x_2:
    /*0050*/                   STG.E [R2.64], R0 ;
    /*0060*/                   EXIT ;
"""
        r = analyse(sass, 0x140, "CTR")
        # 9 exit tests, 8 back edges.
        self.assertEqual(r["dynamic"], 1 + 3 * 9 + 8 + 2)
        self.assertIn("9 passes (counter R0 from 0 by +1", r["notes"][0])

    def test_occupancy(self):
        self.assertEqual(occupancy(52, 56, 512), (2, 50.0))
        self.assertEqual(occupancy(52, 38, 512), (3, 75.0))
        self.assertEqual(occupancy(52, 32, 512), (4, 100.0))
        self.assertEqual(occupancy(75, 32, 512), (2, 100.0))
        self.assertEqual(occupancy(86, 40, 512), (3, 100.0))
        self.assertIsNone(occupancy(999, 32, 512))


class Render(unittest.TestCase):
    def test_cells_and_table(self):
        self.assertEqual(load_cell({(32, True): 160, (8, False): 16}), "160x32 RO + 16x8")
        self.assertEqual(load_cell({}), "0")
        self.assertEqual(store_cell({("data", 32): 4, ("other", 8): 1}), "4x32 + 1x8 (other)")
        self.assertEqual(table(["a", "bb"], [[1, 22]]), "| a | bb |\n|---|----|\n| 1 | 22 |")



def bitsliced_rows(text):
    """{section title: {kernel: row cells}} of the bitsliced kernel's
    tables in the report |text|."""
    part = text.split("## Device cost: libornith_bitsliced.a", 1)
    out = {}
    for section in part[1].split("\n### ")[1:] if len(part) == 2 else []:
        title = section.splitlines()[0]
        out[title] = {cells[0]: cells for cells in
                      ([c.strip() for c in line.strip("|").split("|")]
                       for line in section.splitlines() if line.startswith("| ")
                       and not line.startswith("| kernel"))}
    return out


def expected_memory(short):
    """The memory cells of the bitsliced kernel's instance |short| (CTR10 ..
    ECB14) on its whole batch, as the kernel's structure gives them: a
    thread's counts, a block's in parentheses. Each of the Nr + 1 round
    keys of the key object's schedule is read once, 16 bytes, through the
    read-only path (keys is const __restrict__; the kernel spreads its bits
    into slices itself); each of
    the thread's blocks is read from the input and written to the output
    16 bytes at a time, plain loads and stores; CTR reads its 16 counter
    bytes one at a time, read-only (const __restrict__)."""
    mode, rounds, lanes = short[:3], int(short[3:]), SHAPE.blocks_per_thread
    cell = lambda n, bits, ro: "%dx%d%s (%gx%d%s)" % (n, bits, ro, n / lanes, bits, ro)
    key_loads = rounds + 1
    return [cell(key_loads, 128, " RO"), cell(lanes, 128, ""),
            cell(16, 8, " RO") if mode == "CTR" else "0", "0", cell(lanes, 128, "")]


# The bitsliced kernel's parameters from 0x140 (keys, counter, in, out,
# n): the round-key pointer spilled and refilled, a whole batch's store
# beside a partial batch's (SSY/SYNC, sm_52's reconvergence).
BITSLICED_SM52 = """
.text.k:
        /*0008*/                   MOV R2, c[0x0][0x140] ;
        /*0010*/                   MOV R3, c[0x0][0x144] ;
        /*0018*/                   STL.64 [R1+0x8], R2                   (*"SpillRefill"*);
        /*0028*/                   MOV R2, RZ ;
        /*0030*/                   MOV R3, RZ ;
        /*0038*/                   MOV R4, c[0x0][0x148] ;
        /*0048*/                   MOV R5, c[0x0][0x14c] ;
        /*0050*/                   LDG.E.CI.U8 R6, [R4+0xf] ;
        /*0058*/                   LDL.64 R8, [R1+0x8]                   (*"SpillRefill"*);
        /*0068*/                   LDG.E.CI.U.128 R12, [R8+0x10] ;
        /*0070*/                   ISETP.GT.U32.AND P0, PT, R6, c[0x0][0x160], PT ;
        /*0078*/                   MOV R10, c[0x0][0x150] ;
        /*0088*/                   MOV R11, c[0x0][0x154] ;
        /*0090*/                   LDG.E.128 R16, [R10] ;
        /*0098*/                   MOV R20, c[0x0][0x158] ;
        /*00a8*/                   MOV R21, c[0x0][0x15c] ;
        /*00b0*/                   SSY `(.L_x_2) ;
        /*00b8*/               @P0 BRA `(.L_x_1) ;
        /*00c8*/                   STG.E.128 [R20], R12 ;
        /*00d0*/                   SYNC ;
.L_x_1:
        /*00d8*/                   LDG.E R22, [R10+0x20] ;
        /*00e8*/                   STG.E.128 [R20+0x10], R16 ;
        /*00f0*/                   SYNC ;
.L_x_2:
        /*00f8*/                   EXIT ;
"""


class Bitsliced(unittest.TestCase):
    def test_parameter_roles_spill_and_whole_batch(self):
        name = BITSLICED["CTR10"]
        lines = parse_sass(BITSLICED_SM52.replace(".text.k", ".text." + name))[name]
        params = {k: (8 * k, 8) for k in range(5)}
        r = analyse_function(name, lines, nvinfo.KernelInfo(0x140, params, 118), {},
                             bitsliced.Kernels())
        self.assertEqual(r["loads"]["round key"], {(128, True): 1})
        self.assertEqual(r["loads"]["counter"], {(8, True): 1})
        self.assertEqual(r["loads"]["data"], {(128, False): 1})
        self.assertEqual(r["loads"]["other"], {})
        # The whole batch's store, not the partial batch's (nor its load).
        self.assertEqual(r["stores"], {("data", 128): 1})
        self.assertEqual(r["dynamic"], 21)

    def test_instances(self):
        names = bitsliced.Kernels()
        for short, name in BITSLICED.items():
            self.assertEqual(short_name(name, names), short)
        self.assertIsNone(names.instance(INTERFACE.instances[0].name))

    def test_table_per_block_and_occupancy(self):
        lanes = SHAPE.blocks_per_thread
        loads = {"table": {}, "round key": {(128, True): 11 * lanes}, "data": {(128, False): lanes},
                 "counter": {(8, True): 16}, "other": {(64, False): 2 * lanes, (32, True): lanes}}
        result = {"tool": type("Kit", (), {"label": "CUDA 11.8", "version": "11.8.86"}),
                  "api": 118, "errors": [],
                  "rows": {name: {"res": {"REG": 255, "STACK": 112, "LOCAL": 0, "SHARED": 0},
                                  "local_insns": 58, "dynamic": 640 * lanes, "loads": loads,
                                  "stores": {("data", 128): lanes, ("other", 32): 4},
                                  "notes": []} for name in BITSLICED.values()}}
        text = "\n".join(["## Device cost: libornith_bitsliced.a"] +
                         bitsliced.target_report("sm_52 code", 52, result, SHAPE))
        rows = bitsliced_rows(text)["sm_52 code"]
        blocks, occ = occupancy(52, 255, SHAPE.threads_per_block)
        for short in BITSLICED:
            self.assertEqual(rows[short][1:], [
                "255", "112/0/0", "58",
                "%d, %d, %.0f%%" % (blocks, blocks * SHAPE.threads_per_block, occ),
                str(640 * lanes), "640.0", "%dx128 RO (11x128 RO)" % (11 * lanes),
                "%dx128 (1x128)" % lanes, "16x8 RO (%gx8 RO)" % (16 / lanes),
                "%dx64 + %dx32 RO (2x64 + 1x32 RO)" % (2 * lanes, lanes),
                "%dx128 + 4x32 (other) (1x128 + %gx32 (other))" % (lanes, 4 / lanes)])

    def test_kept_reports(self):
        # Every target of each kept report: all six instances, instructions
        # per block the thread's over its blocks, threads per SM from the
        # launch shape, loads and stores as the kernel's structure gives
        # them; ECB spills on sm_52.
        for path in RESULTS:
            with open(path) as f:
                sections = bitsliced_rows(f.read())
            self.assertTrue(sections, path)
            for title, rows in sections.items():
                arch = int(re.match(r"sm_(\d+)", title).group(1))
                self.assertEqual(sorted(rows), sorted(BITSLICED), (path, title))
                for short, (_, regs, stack, _, occ, per_thread, per_block, *memory) \
                        in rows.items():
                    self.assertEqual(memory, expected_memory(short), (path, title, short))
                    blocks, percent = occupancy(arch, int(regs), SHAPE.threads_per_block)
                    self.assertEqual(occ, "%d, %d, %.0f%%" % (
                        blocks, blocks * SHAPE.threads_per_block, percent), (path, title, short))
                    self.assertGreater(int(per_thread), 0)
                    self.assertEqual(per_block, "%.1f" % (int(per_thread) /
                                                          SHAPE.blocks_per_thread))
                    if arch == 52 and short.startswith("ECB"):
                        self.assertGreater(int(stack.split("/")[0]), 0, (path, short))


if __name__ == "__main__":
    unittest.main()
