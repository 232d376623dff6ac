#!/usr/bin/env python3
"""model_throughput_test.py: the arithmetic of model_throughput.py that
decides what its tables say: when a series of launches is steady, how the
peer's launch shape follows from a wave, the ratio rows, the fit that
predicts a series' steady waves and what the tables cost. No simulator
runs; the runs are made-up figures."""
import json
import os
import unittest

import model_throughput as mt  # bench/model, on the import path CTest sets

RTX = dict(clock_mhz=1365.0, sms=30, threads=1024, shared=65536)
TITAN = dict(clock_mhz=1417.0, sms=28, threads=2048, shared=98304)


def run(kernel, waves, cycles, config="SM75_RTX2060", fig=RTX, mode="ctr", bits=128,
        seconds=1):
    r = mt.new_run(config, fig, kernel, mode, bits, waves, "insert-reg-early", "512xr")
    r.update(ok=True, cycles=cycles, seconds=seconds, cycles_per_block=cycles / r["blocks"],
             gb_per_s=16 * r["blocks"] / (cycles / (fig["clock_mhz"] * 1e6)) / 1e9,
             l1d_per_lookup=0.0, shmem_per_lookup=1.0, ipc=1.0)
    return r


class BitslicedWaves(unittest.TestCase):
    def test_a_wave_is_the_gpu_filled_with_its_resident_threads(self):
        # 4 thread blocks of 64 threads an SM, 32 blocks a thread
        self.assertEqual(mt.new_run("SM75_RTX2060", RTX, "bitsliced", "ctr", 128, 2)["blocks"],
                         2 * 30 * 4 * 64 * 32)
        self.assertEqual(mt.new_run("SM6_TITANX", TITAN, "bitsliced", "ecb", 256, 1)["blocks"],
                         28 * 4 * 64 * 32)

    def test_its_ratio_to_the_peer_has_its_own_cells(self):
        runs = [run("shared", w, 0.35 * 30720 * w) for w in (1, 2)]
        runs += [run("bitsliced", w, c * 245760 * w) for w, c in [(1, 0.40), (2, 0.396)]]
        q = mt.ratios(runs, "SM75_RTX2060", "ctr", 128)
        self.assertEqual(q["bit"]["state"], "steady")
        self.assertAlmostEqual(q["bit_shown"], 0.35 / 0.40)
        self.assertTrue(q["bit_steady"])
        self.assertIsNone(q["shown"])  # no library runs
        self.assertEqual(mt.key_of_name(mt.run_name(runs[2])), (mt.key_of(runs[2]), 1))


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
        self.assertIn("| SM75_RTX2060 | CTR | 128 | steady at 1 wave | 1.465 | 14.9 | "
                      "steady at 1 wave | 0.651 | 33.5 | 0.44 | 0.44 |", table)


def ramp(kernel, waves, c, r, seconds=1, **kw):
    """A launch of |waves| waves costing c + r / waves cycles per block."""
    return run(kernel, waves, (c + r / waves) * 30720 * waves, seconds=seconds, **kw)


def saved_of(runs, not_run=()):
    return {"simulator": "GPGPU-Sim", "date": "today", "command": "x", "runs": runs,
            "not_run": list(not_run)}


class RatioRows(unittest.TestCase):
    # library steady at 1 wave (1.0 cycles per block twice, 21.8 GB/s at
    # 1365 MHz); peer 0.5 then 0.4: its second wave's own cost is 0.3 (72.8 GB/s)
    RUNS = [run("library", 1, 30720), run("library", 2, 61440),
            run("shared", 1, 0.5 * 30720), run("shared", 2, 0.8 * 30720)]

    def rows(self, runs, not_run=()):
        return mt.render_ratios(saved_of(runs, not_run))[2:]

    def test_steady_beside_not_steady(self):
        self.assertEqual(self.rows(self.RUNS)[0],
                         "| SM75_RTX2060 | CTR | 128 | steady at 1 wave | 1.000 | 21.8 | "
                         "not steady at 2 waves | 0.300 | 72.8 | 0.30 | 0.50 | 0.0 | 1.00 | "
                         "1 | 1 | not run | - | - | - | - |")

    def test_not_steady_after_a_gap_costs_the_blocks_between(self):
        # waves 1 and 3: the last launch's own cost is its two more waves'
        runs = [run("shared", 1, 0.5 * 30720), run("shared", 3, 1.3 * 30720)]
        f = mt.series_figure(runs, mt.key_of(runs[0]))
        self.assertEqual((f["state"], f["waves"]), ("not steady", 3))
        self.assertAlmostEqual(f["cycles_per_block"], 0.4)
        self.assertAlmostEqual(mt.own_cost({1: runs[0]}, 1), 0.5)  # a lone launch: its own
        # waves 1, 2 and 4: the last launch less the 2-wave one, not the first
        by_waves = {1: run("shared", 1, 30720), 2: run("shared", 2, 1.6 * 30720),
                    4: run("shared", 4, 2.6 * 30720)}
        self.assertAlmostEqual(mt.own_cost(by_waves, 4), 0.5)

    def test_not_run_and_failed(self):
        not_run = ["SM75_RTX2060.library.ecb128.w1", "SM75_RTX2060.insert-reg-early.512xr.ecb128.w1",
                   "SM75_RTX2060.insert-reg-early.512xr.ctr192.w1"]
        runs = self.RUNS + [run("library", 1, 30720, bits=192)]
        failed = run("library", 1, 30720, config="SM6_TITANX", fig=TITAN)
        failed["ok"] = False
        rows = self.rows(runs + [failed], not_run)
        # configurations in the results' order, then mode and key
        self.assertEqual([r.split(" | ")[:3] for r in rows[:5]],
                         [["| SM75_RTX2060", "CTR", "128"], ["| SM75_RTX2060", "CTR", "192"],
                          ["| SM75_RTX2060", "ECB", "128"], ["| SM6_TITANX", "CTR", "128"],
                          [""]])
        self.assertEqual(rows[1], "| SM75_RTX2060 | CTR | 192 | not steady at 1 wave | 1.000 | "
                         "21.8 | not run | - | - | - | - | 0.0 | - | 1 | - | not run | - | - | "
                         "- | - |")
        self.assertEqual(rows[2], "| SM75_RTX2060 | ECB | 128 | not run | - | - | not run | - | "
                         "- | - | - | - | - | - | - | not run | - | - | - | - |")
        self.assertTrue(rows[3].startswith("| SM6_TITANX | CTR | 128 | FAILED | - | - | not run |"))

    def test_summary_by_configuration(self):
        # CTR-192: both steady, the peer at twice the library's speed (0.50);
        # CTR-128: the peer not steady, so only its one-wave ratio counts
        both = [run("library", w, 30720 * w, bits=192) for w in (1, 2)] + [
            run("shared", w, 0.5 * 30720 * w, bits=192) for w in (1, 2)]
        titan = [run("library", 1, 1, "SM6_TITANX", TITAN)]
        lines = mt.render_ratios(saved_of(self.RUNS + both + titan))
        self.assertEqual(lines[-2:], [
            "- SM75_RTX2060: 0.50 at steady state (1 of 2 rows, both kernels steady); "
            "0.50 at one wave (2 rows).",
            "- SM6_TITANX: none at steady state (0 of 1 rows, both kernels steady); "
            "none at one wave (0 rows)."])
        self.assertEqual(mt.span([0.231, 0.2749, 0.25]), "0.23 to 0.27")
        self.assertEqual(mt.span([0.141, 0.144]), "0.14")

    def test_run_names_read_back(self):
        for r in self.RUNS + [run("library", 3, 1, "SM6_TITANX", TITAN, "ecb", 256)]:
            self.assertEqual(mt.key_of_name(mt.run_name(r)), (mt.key_of(r), r["waves"]))


class Fit(unittest.TestCase):
    def test_fit_recovers_the_ramp(self):
        c, r = mt.fit_ramp([(1, 2.0), (2, 1.5), (4, 1.25)])  # 1 + 1 / W
        self.assertAlmostEqual(c, 1.0)
        self.assertAlmostEqual(r, 1.0)
        # least squares through points off the curve: 1 + 1/W + 0.01, -0.01, +0.01
        c, r = mt.fit_ramp([(1, 2.01), (2, 1.49), (4, 1.26)])
        self.assertAlmostEqual(c, 1.0, delta=0.03)
        self.assertAlmostEqual(r, 1.0, delta=0.05)

    def test_predicted_waves(self):
        # c = r = 1: one more wave changes cycles per block by 1 / (W + 1)^2,
        # under 1/50 first at W = 7
        self.assertEqual(mt.predicted_steady(1.0, 1.0), 7)
        self.assertEqual(mt.predicted_steady(1.0, 1.0, measured={7, 8}), 8)
        self.assertEqual(mt.predicted_steady(1.0, 0.0), 1)  # no ramp: steady at once
        # launches that slow down: 1 - 0.5 / W changes by 0.5 / ((W + 1)(W - 0.5))
        self.assertEqual(mt.predicted_steady(1.0, -0.5), 5)
        self.assertIsNone(mt.predicted_steady(-1.0, 3.0))  # cycles reach zero
        self.assertIsNone(mt.predicted_steady(-0.1, 1.0))  # zero at 10 waves, never steady


class Cost(unittest.TestCase):
    # SM75_RTX2060's library at 1 and 2 waves on the ramp 1 + 1 / W, 100 and
    # 200 s: 100 s a wave; steady by the fit at 7 waves
    RUNS = [ramp("library", 1, 1.0, 1.0, seconds=100), ramp("library", 2, 1.0, 1.0, seconds=200)]

    def test_seconds_per_wave_weigh_rounds(self):
        runs = [run("library", 1, 1, seconds=100), run("library", 2, 1, bits=256, seconds=280),
                run("shared", 1, 1, seconds=7)]
        # 1 wave of 10 rounds and 2 of 14: 3.8 AES-128 waves for 380 s
        self.assertAlmostEqual(mt.seconds_per_wave(runs, "SM75_RTX2060", "library"), 100)
        self.assertIsNone(mt.seconds_per_wave(runs, "SM6_TITANX", "library"))

    def test_estimate_of_a_series_not_yet_steady(self):
        e = mt.series_estimate(self.RUNS, mt.key_of(self.RUNS[0]))
        self.assertEqual((e["waves"], e["launches"]), (7, [7, 8]))
        self.assertAlmostEqual(e["seconds"], 1500)
        self.assertAlmostEqual(e["longest"], 800)

    def test_estimate_of_a_missing_series_borrows_ctr128(self):
        e = mt.series_estimate(self.RUNS, ("SM75_RTX2060", "library", "ecb", 256))
        self.assertEqual(e["source"], ("SM75_RTX2060", "library", "ctr", 128))
        self.assertEqual((e["waves"], e["launches"]), (7, [1, 7, 8]))
        self.assertAlmostEqual(e["seconds"], 16 * 140)  # 16 waves of 1.4 x 100 s
        none = mt.series_estimate(self.RUNS, ("SM75_RTX2060", "shared", "ctr", 128))
        self.assertIsNone(none["seconds"])  # no peer series to fit, no seconds per wave

    def test_a_steady_series_needs_nothing(self):
        runs = [run("library", 1, 30720), run("library", 2, 61440)]
        self.assertIsNone(mt.series_estimate(runs, mt.key_of(runs[0])))

    def test_failed_and_not_run_runs_cost_nothing(self):
        failed = run("library", 3, 1, seconds=5000)
        failed["ok"] = False
        runs = mt.timed_runs(saved_of(self.RUNS[:1] + [failed, {"not_run": True}]))
        self.assertEqual(mt.cost_line(runs, "this table"),
                         "What this table cost to make: 1 run, 100 s of simulation (0.0 "
                         "CPU-hours; a run's simulation time is its wall time on one core, "
                         "pauses included).")

    def test_cost_lines(self):
        text = "\n".join(mt.render_cost(saved_of(self.RUNS)))
        self.assertIn("2 runs, 300 s of simulation (0.1 CPU-hours", text)
        self.assertIn("| SM75_RTX2060 | library | 2 | 3.0 | 300 s | 100 s |", text)
        # the library's 6 series: its own 1,500 s and 16 waves of 1.0, 1.2 and
        # 1.4 x 100 s for each of the others; the peer's 6 have no estimate
        self.assertIn("11,420 s (3.2 CPU-hours) for the 6 with an estimate, the longest "
                      "single launch 1,120 s", text)
        self.assertIn("| SM75_RTX2060 | library | CTR | 128 | 1, 2 | its waves 1, 2 | 7 | "
                      "7, 8 | 1500 s |", text)
        self.assertIn("| SM75_RTX2060 | library | ECB | 256 | none | the SM75_RTX2060 CTR-128 "
                      "series (waves 1, 2) | 7 | 1, 7, 8 | 2240 s |", text)
        self.assertIn("| SM75_RTX2060 | peer | CTR | 128 | none | its waves none | "
                      "no estimate | - | - |", text)
        self.assertIn("| SM75_RTX2060 | peer | ECB | 256 | none | the SM75_RTX2060 CTR-128 "
                      "series (waves none) | no estimate | - | - |", text)


class Results(unittest.TestCase):
    def test_each_table_is_its_results_file_rendered(self):
        results = os.path.join(os.path.dirname(os.path.abspath(mt.__file__)), "results")
        for name, render in mt.RENDER.items():
            with self.subTest(name), open(os.path.join(results, name + ".json")) as saved, \
                    open(os.path.join(results, name + ".md")) as table:
                self.assertEqual(render(json.load(saved)), table.read(),
                                 "bench/model/results/%s.md is not %s.json rendered "
                                 "(model_throughput.py render)" % (name, name))


if __name__ == "__main__":
    unittest.main()
