"""Tests of scripts/generated_docs.py on a small made-up tree: a block equal
to its results file passes; an edited line, a missing results file, a block
without its end and a path outside the tree fail, naming the document and
line; --write restores the block and leaves the rest of the document alone."""
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "generated_docs.py"
RESULTS = "| a | b |\n|---|---|\n| 1 | 2.5 |\n"
DOC = ("# Figures\n\nBefore.\n\n"
       "<!-- BEGIN GENERATED FROM bench/results/t.md -->\n" + RESULTS +
       "<!-- END GENERATED -->\n\nAfter.\n")


def run(root, *args):
    p = subprocess.run([sys.executable, str(SCRIPT), "--root", str(root), *args],
                       capture_output=True, text=True)
    return p.returncode, p.stderr


class GeneratedDocs(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = pathlib.Path(self.tmp.name)
        (self.root / "bench/results").mkdir(parents=True)
        (self.root / "bench/results/t.md").write_text(RESULTS)
        (self.root / "docs").mkdir()
        self.doc = self.root / "docs/perf.md"
        self.doc.write_text(DOC)

    def tearDown(self):
        self.tmp.cleanup()

    def test_equal_block_passes(self):
        self.assertEqual(run(self.root, "--check"), (0, ""))

    def test_failures_name_document_line_and_file(self):
        cases = [  # (name, document text, results text or None, expected message)
            ("edited figure", DOC.replace("2.5", "2.6"), RESULTS,
             "docs/perf.md:8: differs from bench/results/t.md (its line 3)"),
            ("line added", DOC.replace("<!-- END", "| 3 | 4 |\n<!-- END"), RESULTS,
             "docs/perf.md:9: differs from bench/results/t.md (its line 4)"),
            ("results changed", DOC, RESULTS + "| 5 | 6 |\n",
             "docs/perf.md:9: differs from bench/results/t.md (its line 4)"),
            ("missing results file", DOC, None,
             "docs/perf.md:5: results file bench/results/t.md: No such file"),
            ("no end marker", DOC.replace("<!-- END GENERATED -->\n", ""), RESULTS,
             "docs/perf.md:5: generated block from bench/results/t.md has no"),
            ("next block begins before the end",
             DOC.replace("<!-- END GENERATED -->\n", "", 1) + DOC[DOC.index("<!-- BEGIN"):],
             RESULTS, "docs/perf.md:5: generated block from bench/results/t.md has no"),
            ("outside the tree", DOC.replace("bench/results/t.md", "../t.md"), RESULTS,
             "docs/perf.md:5: ../t.md is not a path in the repository"),
            ("a machine's path", DOC.replace("2.5", "/work/x/build/cuda/lib.so"),
             RESULTS.replace("2.5", "/work/x/build/cuda/lib.so"),
             "docs/perf.md:5: bench/results/t.md line 3 names a path of the machine"),
        ]
        for name, doc, results, message in cases:
            with self.subTest(name):
                self.doc.write_text(doc)
                t = self.root / "bench/results/t.md"
                if results is None:
                    t.unlink(missing_ok=True)
                else:
                    t.write_text(results)
                rc, err = run(self.root, "--check")
                self.assertEqual(rc, 1)
                self.assertIn(message, err)

    def test_machine_path_in_any_results_file_fails(self):
        for where in ("/work/", "/home/", "/root/", "/tmp/"):
            with self.subTest(where):
                (self.root / "bench/results/run.json").write_text(
                    '{\n "command": "x --out %sme/build"\n}\n' % where)
                rc, err = run(self.root, "--check")
                self.assertEqual(rc, 1)
                self.assertIn("bench/results/run.json line 2 names a path of the machine", err)

    def test_write_restores_the_block_only(self):
        self.doc.write_text(DOC.replace("2.5", "9.9").replace("After.", "After, kept."))
        self.assertEqual(run(self.root, "--write")[0], 0)
        self.assertEqual(self.doc.read_text(), DOC.replace("After.", "After, kept."))
        self.assertEqual(run(self.root, "--check"), (0, ""))

    def test_write_changes_nothing_on_an_error(self):
        edited = DOC.replace("2.5", "9.9")
        self.doc.write_text(edited)
        other = self.root / "other.md"
        other.write_text("<!-- BEGIN GENERATED FROM missing.md -->\n<!-- END GENERATED -->\n")
        self.assertEqual(run(self.root, "--write")[0], 1)
        self.assertEqual(self.doc.read_text(), edited)

    def test_build_directories_are_not_documents(self):
        (self.root / "build").mkdir()
        (self.root / "build/x.md").write_text(DOC.replace("2.5", "0"))
        self.assertEqual(run(self.root, "--check")[0], 0)


if __name__ == "__main__":
    unittest.main()
