#!/usr/bin/env python3
"""doc_blocks_test.py BUILD_DIR: plants edits into copies of the documents
and checks that scripts/doc_blocks.py fails on each, naming the block (and
passes on the unedited copy of one)."""
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "doc_blocks.py")
BUILD = None

# (document, text to replace, its planted replacement, what the failure says)
PLANTED = [
    # The cipher of -evp fetched before the provider is loaded: the default
    # provider is measured and the device fault never met.
    ("docs/provider.md",
     "openssl speed -provider-path /opt/ornith/lib -provider ornith -provider default \\\n"
     "    -propquery '?provider=ornith' -evp aes-128-ctr",
     "openssl speed -evp aes-128-ctr -provider-path /opt/ornith/lib -provider ornith "
     "-provider default \\\n    -propquery '?provider=ornith'", "met no fault"),
    # The module path of a /usr install after a --prefix install.
    ("docs/provider.md", "module = /opt/ornith/lib/ornith.so",
     "module = /usr/lib/x86_64-linux-gnu/ossl-modules/ornith.so", "does not list ornith"),
    # A documented command mistyped.
    ("README.md", "cmake --install build/cuda --prefix /opt/ornith",
     "cmake --install build/cuda --prefx /opt/ornith", "README.md:"),
    # The example's expected ciphertext off by one bit.
    ("README.md", "0x60, 0x1e, 0xc3, 0x13", "0x61, 0x1e, 0xc3, 0x13", "not the SP 800-38A"),
    # A const pointer passed as encrypt_ctr's in, as the example once did.
    ("README.md", "aes.encrypt_ctr(d_counter, d_in,",
     "aes.encrypt_ctr(d_counter, (const void *)d_in,", "invalid conversion"),
    # A block this test cannot run, unmarked.
    ("docs/api.md", "<!-- fragment: statements; key16 and block are the caller's -->\n", "",
     "docs/api.md:"),
]


def read(doc):
    with open(os.path.join(ROOT, doc)) as f:
        return f.read()


def run(doc, text):
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "docs"))
        with open(os.path.join(root, doc), "w") as f:
            f.write(text)
        p = subprocess.run([sys.executable, SCRIPT, "--root", root, "--only", doc, "--build",
                            BUILD], capture_output=True, text=True)
        return p.returncode, p.stdout + p.stderr


class Planted(unittest.TestCase):
    def test_planted_edits_fail(self):
        for doc, old, new, says in PLANTED:
            with self.subTest(doc=doc, planted=new[:60]):
                text = read(doc)
                self.assertIn(old, text, "the case's text is gone from %s" % doc)
                rc, out = run(doc, text.replace(old, new, 1))
                self.assertEqual(rc, 1, out)
                self.assertIn(says, out)

    def test_unedited_document_passes(self):
        rc, out = run("docs/provider.md", read("docs/provider.md"))
        self.assertEqual(rc, 0, out)


if __name__ == "__main__":
    BUILD = sys.argv.pop(1)
    unittest.main()
