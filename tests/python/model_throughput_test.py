#!/usr/bin/env python3
"""model_throughput_test.py: the arithmetic of model_throughput.py that
decides what its tables say: when a series of launches is steady, how the
peer's launch shape follows from a wave, and the ratio row. No simulator
runs; the runs are made-up figures."""
import unittest

import model_throughput as mt  # bench/model, on the import path CTest sets

RTX = dict(clock_mhz=1365.0, sms=30, threads=1024, shared=65536)
TITAN = dict(clock_mhz=1417.0, sms=28, threads=2048, shared=98304)


def run(kernel, waves, cycles, config="SM75_RTX2060", fig=RTX, mode="ctr", bits=128):
    r = mt.new_run(config, fig, kernel, mode, bits, waves, "insert-reg-early", "512xr")
    r.update(ok=True, cycles=cycles, seconds=1, cycles_per_block=cycles / r["blocks"],
             gb_per_s=16 * r["blocks"] / (cycles / (fig["clock_mhz"] * 1e6)) / 1e9,
             l1d_per_lookup=0.0, shmem_per_lookup=1.0, ipc=1.0)
    return r


class Steady(unittest.TestCase):
    def test_first_wave_count_whose_next_changes_less_than_two_percent(self):
        # cycles per block 1.50, 1.40, 1.36, 1.345: changes 6.7 %, 2.9 %, 1.1 %
        runs = [run("library", w, c * 30720 * w) for w, c in
                [(1, 1.50), (2, 1.40), (3, 1.36), (4, 1.345)]]
        _, w = mt.steady_of(runs, mt.key_of(runs[0]))
        self.assertEqual(w, 3)

    def test_change_of_exactly_two_percent_is_not_steady(self):
        # 50 and 49 cycles per block: a change of 1/50, exactly 0.02
        runs = [run("library", 1, 50 * 30720), run("library", 2, 49 * 30720 * 2)]
        self.assertIsNone(mt.steady_of(runs, mt.key_of(runs[0]))[1])

    def test_a_missing_wave_count_breaks_the_pair(self):
        # 1 and 3 agree, but 2 is missing: no pair of consecutive wave counts
        runs = [run("library", 1, 1.0 * 30720), run("library", 3, 1.0 * 30720 * 3)]
        self.assertIsNone(mt.steady_of(runs, mt.key_of(runs[0]))[1])

    def test_failed_runs_do_not_count(self):
        runs = [run("library", 1, 30720), run("library", 2, 61440)]
        runs[1]["ok"] = False
        self.assertIsNone(mt.steady_of(runs, mt.key_of(runs[0]))[1])

    def test_series_are_kept_apart(self):
        runs = [run("library", 1, 30720), run("shared", 2, 61440),
                run("library", 2, 61440, mode="ecb")]
        self.assertIsNone(mt.steady_of(runs, mt.key_of(runs[0]))[1])


class Shapes(unittest.TestCase):
    def test_resident_grid(self):
        # SM75_RTX2060 holds two 32 KiB thread blocks of 512: 30,720 threads,
        # so 4 waves give each thread 4 blocks; SM6_TITANX two of 1024.
        self.assertEqual(mt.per_thread_of("512xr", RTX, 4 * 30720), (512, 4))
        self.assertEqual(mt.per_thread_of("1024xr", TITAN, 3 * 57344), (1024, 3))
        # three of 512 on SM6_TITANX: 43,008 threads for 57,344 blocks
        self.assertEqual(mt.per_thread_of("512xr", TITAN, 57344), (512, 2))
        self.assertEqual(mt.per_thread_of("256x3", RTX, 100), (256, 3))

    def test_peer_shape_per_configuration(self):
        shapes = "512xr,SM6_TITANX=1024xr"
        self.assertEqual(mt.peer_shape(shapes, "SM6_TITANX"), "1024xr")
        self.assertEqual(mt.peer_shape(shapes, "SM75_RTX2060"), "512xr")

    def test_a_wave_fills_every_sm(self):
        self.assertEqual(run("library", 1, 1)["blocks"], 30720)
        self.assertEqual(run("library", 2, 1, "SM6_TITANX", TITAN)["blocks"], 2 * 57344)


class Ratio(unittest.TestCase):
    def test_ratio_row_from_the_steady_figures(self):
        runs = [run("library", 1, 45000), run("library", 2, 90000),
                run("shared", 1, 20000), run("shared", 2, 40000)]
        saved = {"simulator": "GPGPU-Sim", "date": "today", "command": "x", "runs": runs}
        table = mt.render_steady(saved)
        # steady at 1 wave for both: library 45,000 cycles, peer 20,000
        self.assertIn("| SM75_RTX2060 | CTR | 128 | yes | 14.9 (1 waves) | 33.5 (1 waves) | 0.44 |",
                      table)


if __name__ == "__main__":
    unittest.main()
