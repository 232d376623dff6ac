#!/usr/bin/env python3
"""scripts/debian-components.py on the two forms of Debian sources: the
components are added to the release suites' entries only, once."""
import importlib.util
import pathlib
import unittest

_path = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "debian-components.py"
_spec = importlib.util.spec_from_file_location("debian_components", _path)
dc = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(dc)

WANTED = ["contrib", "non-free"]

DEB822 = """Types: deb
URIs: http://mirror.example/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://mirror.example/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
"""

ONE_LINE = """deb http://mirror.example/debian bookworm main
deb [arch=amd64] http://mirror.example/debian bookworm-updates main contrib
deb http://mirror.example/debian-security bookworm-security main
# deb http://mirror.example/debian bookworm main
"""


class DebianComponents(unittest.TestCase):
    def test_deb822_release_suites_only(self):
        out, changed = dc.deb822(DEB822, WANTED)
        self.assertTrue(changed)
        release, security = out.split("\n\n")
        self.assertIn("Components: main contrib non-free\n", release)
        self.assertIn("Components: main\n", security)
        self.assertEqual(out.replace("main contrib non-free", "main", 1), DEB822)

    def test_one_line_release_suites_only(self):
        out, changed = dc.one_line(ONE_LINE, WANTED)
        self.assertTrue(changed)
        self.assertEqual(out.splitlines(), [
            "deb http://mirror.example/debian bookworm main contrib non-free",
            "deb [arch=amd64] http://mirror.example/debian bookworm-updates main contrib non-free",
            "deb http://mirror.example/debian-security bookworm-security main",
            "# deb http://mirror.example/debian bookworm main",
        ])

    def test_second_run_changes_nothing(self):
        for edit, text in ((dc.deb822, DEB822), (dc.one_line, ONE_LINE)):
            once, _ = edit(text, WANTED)
            twice, changed = edit(once, WANTED)
            self.assertFalse(changed)
            self.assertEqual(twice, once)


if __name__ == "__main__":
    unittest.main()
