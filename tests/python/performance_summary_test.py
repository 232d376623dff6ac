"""Tests of scripts/performance_summary.py's check on copies of the committed
files: the copies pass; an edited table or README line, a plot whose data
digest differs, and results that changed under them fail. The GB/s come
from the simulated cycles by model_throughput.py's formula."""
import json
import os
import pathlib
import shutil
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts"))
import performance_summary as ps  # noqa: E402


FILES = (ps.STEADY, ps.CPU, ps.TABLE, ps.LINE, ps.PLOT)


class Check(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.addCleanup(setattr, ps, "ROOT", ps.ROOT)
        self.fresh()

    def fresh(self):
        """A tree of its own holding copies of the committed files."""
        ps.ROOT = tempfile.mkdtemp(dir=self.tmp.name)
        for rel in FILES:
            os.makedirs(os.path.dirname(ps.path(rel)), exist_ok=True)
            shutil.copy(ROOT / rel, ps.path(rel))

    def edit(self, name, old, new):
        path = ps.path(getattr(ps, name))
        mode = "b" if isinstance(old, bytes) else ""
        with open(path, "r" + mode) as f:
            text = f.read()
        self.assertIn(old, text)
        with open(path, "w" + mode) as f:
            f.write(text.replace(old, new, 1))

    def test_committed_files_pass(self):
        self.assertEqual(ps.check(), 0)

    def test_planted_differences_fail(self):
        with open(ROOT / ps.STEADY) as f:
            steady = json.load(f)
        first = next(r for r in steady["runs"] if r.get("cycles"))
        cases = [  # (file, text, planted text)
            ("TABLE", "| library kernel |", "| library's kernel |"),
            ("LINE", "at steady state", "at steady-state"),
            ("PLOT", ps.digest(ps.data()).encode(), b"0" * 64),
            ("STEADY", '"cycles": %d' % first["cycles"], '"cycles": %d' % (2 * first["cycles"])),
            ("CPU", '"gb_per_s": ', '"gb_per_s": 1'),
        ]
        for name, old, new in cases:
            with self.subTest(planted=name):
                self.fresh()
                self.edit(name, old, new)
                self.assertEqual(ps.check(), 1)


if __name__ == "__main__":
    unittest.main()
