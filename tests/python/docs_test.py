"""The documents: every relative link of the .md files leads to a file that
exists and, with an anchor, to one of its headings; every heading of the
README as it was before it was split into docs/ has its home, a heading of
the same text in the file the table below names; and the README's test
command is the one .ci/run runs."""
import pathlib
import re
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]

# Each heading of the README before the split, and the file that holds it.
HOMES = [
    ("libornith", "README.md"),
    ("The two commands", "README.md"),
    ("Checking the two commands on a fresh machine", "HACKING.md"),
    ("Requirements and building", "docs/building.md"),
    ("OpenSSL 3.0, not 3.1", "docs/process.md"),
    ("The shared object", "docs/process.md"),
    ("Using it in a project", "docs/building.md"),
    ("Vendoring", "docs/building.md"),
    ("The library in a process with other code", "docs/process.md"),
    ("Examples", "docs/api.md"),
    ("Host data larger than the device", "docs/api.md"),
    ("Errors from the GPU", "docs/api.md"),
    ("Which GPU the library uses", "docs/api.md"),
    ("The emulated device", "docs/emulated-device.md"),
    ("As strict as a GPU: what the emulated device checks", "docs/emulated-device.md"),
    ("The GPU model", "docs/gpu-model.md"),
    ("Fuzzing", "HACKING.md"),
    ("Benchmarks and performance", "docs/performance.md"),
    ("Device cost report", "docs/performance.md"),
    ("CPU figures (measured)", "docs/performance.md"),
    ("GPU throughput: a model, not a measurement", "docs/performance.md"),
    ("GPU throughput: simulated on a GPU model", "docs/performance.md"),
    ("Security", "SECURITY.md"),
]
# Documents that are written apart from the others and may not be in this
# tree yet: a link to one is checked once the file is there.
WRITTEN_APART = {"docs/provider.md"}

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")


def documents():
    for path in sorted(ROOT.rglob("*.md")):
        rel = path.relative_to(ROOT)
        if rel.parts[0] in ("build", "node_modules") or any(p.startswith(".") for p in rel.parts):
            continue
        yield path


def prose(path):
    """(line number, line) of a document outside its code blocks."""
    fenced = False
    for n, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        if line.lstrip().startswith("```"):
            fenced = not fenced
            continue
        if not fenced and not line.startswith("    "):
            yield n, line


def headings(path):
    return [re.sub(r"^#+\s*", "", line).strip()
            for _, line in prose(path) if re.match(r"^#{1,6}\s", line)]


def slug(heading):
    """The anchor GitHub gives a heading."""
    text = heading.lower().replace("`", "")
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


class Documents(unittest.TestCase):
    def test_links_lead_to_files_and_headings(self):
        bad = []
        for doc in documents():
            for n, line in prose(doc):
                for target in LINK.findall(line):
                    if re.match(r"^[a-z]+:", target):
                        continue  # a URL
                    file, _, anchor = target.partition("#")
                    dest = (doc.parent / file).resolve() if file else doc
                    where = f"{doc.relative_to(ROOT)}:{n}: {target}"
                    if not dest.exists():
                        if str(dest.relative_to(ROOT)) not in WRITTEN_APART:
                            bad.append(f"{where}: no file {file}")
                        continue
                    if anchor and dest.is_file() and \
                            anchor not in {slug(h) for h in headings(dest)}:
                        bad.append(f"{where}: no heading #{anchor} in {file or doc.name}")
        self.assertEqual(bad, [])

    def test_every_old_heading_has_its_home(self):
        missing = [f"{heading!r} in {home}" for heading, home in HOMES
                   if not (ROOT / home).exists() or heading not in headings(ROOT / home)]
        self.assertEqual(missing, [])

    def test_every_home_is_linked_from_the_readme(self):
        readme = (ROOT / "README.md").read_text(encoding="utf-8")
        linked = {re.sub(r"#.*", "", t) for t in LINK.findall(readme)}
        self.assertEqual(sorted({home for _, home in HOMES} - linked - {"README.md"}), [])

    def test_the_readme_test_command_is_the_one_ci_runs(self):
        command = "scripts/install-deps.sh --cuda --model && scripts/test.sh"
        self.assertIn(command, (ROOT / "README.md").read_text(encoding="utf-8"))
        ci = [l.strip() for l in (ROOT / ".ci/run").read_text().splitlines()
              if l.strip() and not l.lstrip().startswith("#")]
        install = ci.index("scripts/install-deps.sh --cuda --model")
        self.assertTrue(all(l.endswith("scripts/test.sh") for l in ci[install + 1:]
                            if l.startswith("exec")), ci)


if __name__ == "__main__":
    unittest.main()
