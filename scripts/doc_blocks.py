#!/usr/bin/env python3
"""doc_blocks.py: runs every code block of the documents as it is written.

    scripts/doc_blocks.py --build DIR [--root DIR] [--only DOC,...] [--list]

The documents are README.md, HACKING.md, SECURITY.md and docs/*.md. Every
fenced block runs by its language, unless the line just before its opening
fence marks it:

    <!-- fragment: REASON -->       not run (a part of a program, a command
                                    that installs packages or builds every
                                    preset, a placeholder); REASON says which
    <!-- compile only: REASON -->   a C or C++ program compiled, not run
                                    (it needs a GPU)

The build tree (--build, the emulated device's) is installed once into a
scratch prefix. In every block the prefix `/opt/ornith` stands for that
prefix and `build/cuda` and `build/host` for the build tree; nothing else
of a block is changed. Each document's blocks run in order, in a scratch
directory of its own, with the prefix's bin/ first on PATH and
`app.cpp` there: the document's first C++ block that has a main.

- sh (or bash): run by bash with -e and -o pipefail. Each `openssl speed` command in
  it that loads the ornith provider runs again with the emulated device's
  fault switch (ORNITH_EMU_FAULT=copy:1) and must report the provider's
  "GPU failure": the measured cipher is then ornith's, on the device path.
- cpp: compiled against the install (`pkg-config --cflags --libs ornith`,
  -Wall -Wextra -Werror) and run when it has a main; c: compiled with the
  system's libcrypto (-lcrypto) and run when it has a main.
- cmake: the body of a project that builds `app` from app.cpp, configured
  with CMAKE_PREFIX_PATH set to the prefix, built and run.
- ini: an openssl.cnf, set as OPENSSL_CONF: `openssl list -providers` lists
  every provider of its providers section; one that loads a module is the
  text of the install's ornith-openssl.cnf.
- python: run by python3.

Exits 1 naming the document and line of every block that failed (a block
without a language or of another one fails too), with its output.
"""
import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^(\s*)```(\S*)\s*$")
MARK = re.compile(r"^<!-- (fragment|compile only): (.*\S)\s*-->$")
SPEED = re.compile(r"^\s*openssl speed .*-provider ornith\b.*$", re.M)
FAULT = "copy:1"
TIMEOUT = 600
CNF = "ornith-openssl.cnf"


class Block:
    def __init__(self, doc, line, lang, text, mark, reason):
        self.doc, self.line, self.lang, self.text = doc, line, lang, text
        self.mark, self.reason = mark, reason  # mark: None, "fragment", "compile only"

    def where(self):
        return "%s:%d (%s)" % (self.doc, self.line, self.lang or "no language")


def documents(root):
    docs = ["README.md", "HACKING.md", "SECURITY.md"]
    docs += sorted(os.path.relpath(p, root) for p in glob.glob(os.path.join(root, "docs", "*.md")))
    return [d for d in docs if os.path.exists(os.path.join(root, d))]


def blocks_of(root, doc):
    lines = open(os.path.join(root, doc), encoding="utf-8").read().split("\n")
    found, i = [], 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        indent, lang = m.group(1), m.group(2)
        j = i + 1
        while j < len(lines) and lines[j].strip() != "```":
            j += 1
        body = "\n".join(l[len(indent):] if l.startswith(indent) else l
                         for l in lines[i + 1:j]) + "\n"
        mark = MARK.match(lines[i - 1].strip()) if i > 0 else None
        found.append(Block(doc, i + 1, lang, body, mark.group(1) if mark else None,
                           mark.group(2) if mark else None))
        i = j + 1
    return found


class Runner:
    def __init__(self, build, scratch):
        self.build, self.scratch = build, scratch
        self.prefix = os.path.join(scratch, "prefix")
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("OPENSSL_CONF", "OPENSSL_MODULES", "ORNITH_EMU_FAULT",
                                 "LD_LIBRARY_PATH", "PKG_CONFIG_PATH", "CMAKE_PREFIX_PATH")}
        self.env["PATH"] = os.path.join(self.prefix, "bin") + os.pathsep + os.environ["PATH"]

    def install(self):
        self.call(["cmake", "--install", self.build, "--prefix", self.prefix], self.scratch)

    def substitute(self, text):
        text = text.replace("/opt/ornith", self.prefix)
        return re.sub(r"(?<![\w/.-])build/(cuda|host)(?![\w-])", self.build, text)

    def call(self, cmd, cwd, env=None, check=True):
        p = subprocess.run(cmd, cwd=cwd, env=env or self.env, text=True,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=TIMEOUT)
        if check and p.returncode != 0:
            raise Failed("`%s` exited with %d:\n%s" % (" ".join(cmd), p.returncode, tail(p.stdout)))
        return p.stdout

    # One method per language; each raises Failed.
    def run_sh(self, block, cwd):
        text = self.substitute(block.text)
        self.call(["bash", "-e", "-o", "pipefail", "-c", text], cwd)
        for command in SPEED.findall(text.replace("\\\n", "")):
            env = dict(self.env, ORNITH_EMU_FAULT=FAULT)
            out = self.call(["bash", "-c", command], cwd, env=env, check=False)
            if "GPU failure" not in out:
                raise Failed("`%s` with ORNITH_EMU_FAULT=%s met no fault: it did not measure "
                             "the ornith provider's device path (give -provider-path and "
                             "-provider before -evp):\n%s" % (command.strip(), FAULT, tail(out)))

    def compile(self, block, cwd, name):
        source = os.path.join(cwd, name)
        with open(source, "w") as f:
            f.write(self.substitute(block.text))
        program = source.rsplit(".", 1)[0]
        if block.lang == "c":
            cmd = ["cc", "-Wall", "-Werror", source, "-o", program, "-lcrypto"]
        else:
            flags = self.call(["pkg-config", "--cflags", "--libs", "ornith"], cwd,
                              env=dict(self.env, PKG_CONFIG_PATH=self.pkgconfig())).split()
            cmd = ["c++", "-std=c++17", "-Wall", "-Wextra", "-Werror", source, "-o", program] + \
                flags + ["-Wl,-rpath," + os.path.join(self.prefix, "lib")]
        self.call(cmd, cwd)
        if has_main(block.text) and block.mark != "compile only":
            self.call([program], cwd)

    def pkgconfig(self):
        return os.path.join(self.prefix, "lib", "pkgconfig")

    def run_cpp(self, block, cwd):
        self.compile(block, cwd, "block%d.cpp" % block.line)

    def run_c(self, block, cwd):
        self.compile(block, cwd, "block%d.c" % block.line)

    def run_cmake(self, block, cwd):
        if not os.path.exists(os.path.join(cwd, "app.cpp")):
            raise Failed("the document has no C++ program (a C++ block with a main) for app.cpp")
        project = os.path.join(cwd, "cmake%d" % block.line)
        os.makedirs(project)
        shutil.copy(os.path.join(cwd, "app.cpp"), project)
        with open(os.path.join(project, "CMakeLists.txt"), "w") as f:
            f.write("cmake_minimum_required(VERSION 3.25)\nproject(app LANGUAGES CXX)\n"
                    "add_executable(app app.cpp)\n" + self.substitute(block.text))
        out = os.path.join(project, "build")
        self.call(["cmake", "-S", project, "-B", out, "-DCMAKE_PREFIX_PATH=" + self.prefix], cwd)
        self.call(["cmake", "--build", out], cwd)
        self.call([os.path.join(out, "app")], cwd)

    def run_ini(self, block, cwd):
        text = self.substitute(block.text)
        conf = os.path.join(cwd, "openssl%d.cnf" % block.line)
        with open(conf, "w") as f:
            f.write(text)
        listed = self.call(["openssl", "list", "-providers"], cwd,
                           env=dict(self.env, OPENSSL_CONF=conf))
        names = re.findall(r"^  (\S+)$", listed, re.M)
        for name in providers_of(text):
            if name not in names:
                raise Failed("with OPENSSL_CONF set to it, `openssl list -providers` does not "
                             "list %s:\n%s" % (name, listed))
        if re.search(r"^module\s*=", text, re.M):
            installed = glob.glob(os.path.join(self.prefix, "**", CNF), recursive=True)
            if not installed:
                raise Failed("the install has no %s" % CNF)
            if open(installed[0]).read() != text:
                raise Failed("not the text of the install's %s:\n%s" % (
                    os.path.relpath(installed[0], self.prefix), open(installed[0]).read()))

    run_cnf = run_ini
    run_bash = run_sh

    def run_python(self, block, cwd):
        self.call([sys.executable, "-c", self.substitute(block.text)], cwd)


class Failed(Exception):
    pass


def tail(text, lines=30):
    """The last lines of a command's output."""
    cut = text.splitlines()[-lines:]
    return "\n".join(cut) if len(cut) == len(text.splitlines()) else "...\n" + "\n".join(cut)


def has_main(text):
    return re.search(r"^\s*int\s+main\s*\(", text, re.M) is not None


def providers_of(text):
    """The provider names of an openssl.cnf's providers section."""
    sections, current = {"": {}}, ""
    for line in text.splitlines():
        line = line.split("#")[0].strip()
        m = re.match(r"^\[\s*(\S+)\s*\]$", line)
        if m:
            current = m.group(1)
            sections.setdefault(current, {})
        elif "=" in line:
            k, v = (s.strip() for s in line.split("=", 1))
            sections[current][k] = v
    init = sections.get(sections[""].get("openssl_conf", ""), {})
    return list(sections.get(init.get("providers", ""), {}))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", help="the build tree to install and run against")
    p.add_argument("--root", default=os.path.dirname(here), help="the repository's root")
    p.add_argument("--only", default="", help="these documents only, comma-separated")
    p.add_argument("--list", action="store_true", help="list the blocks and what runs them")
    a = p.parse_args()
    root = os.path.abspath(a.root)
    docs = a.only.split(",") if a.only else documents(root)
    if a.list:
        for doc in docs:
            for b in blocks_of(root, doc):
                print("%s: %s" % (b.where(), "%s: %s" % (b.mark, b.reason) if b.mark else "runs"))
        return 0
    if not a.build:
        p.error("--build is needed")
    missing = [t for t in ("openssl", "pkg-config", "cc", "c++", "cmake", "bash")
               if shutil.which(t) is None]
    if missing:
        print("skipped: %s not installed (scripts/install-deps.sh installs them)"
              % ", ".join(missing))
        return 77
    failures, ran, marked = [], 0, 0
    with tempfile.TemporaryDirectory(prefix="doc_blocks.") as scratch:
        runner = Runner(os.path.abspath(a.build), scratch)
        runner.install()
        for doc in docs:
            cwd = os.path.join(scratch, doc.replace("/", "_"))
            os.makedirs(cwd)
            blocks = blocks_of(root, doc)
            program = next((b for b in blocks if b.lang == "cpp" and has_main(b.text)), None)
            if program:
                with open(os.path.join(cwd, "app.cpp"), "w") as f:
                    f.write(runner.substitute(program.text))
            for b in blocks:
                if b.mark == "fragment":
                    marked += 1
                    continue
                method = getattr(runner, "run_" + b.lang, None) if b.lang else None
                if method is None or (b.mark == "compile only" and b.lang not in ("c", "cpp")):
                    failures.append("%s: no way to run it: give it a language this test runs "
                                    "(sh, bash, cpp, c, cmake, ini, cnf, python) or mark it "
                                    "<!-- fragment: REASON --> on the line before" % b.where())
                    continue
                try:
                    method(b, cwd)
                    ran += 1
                    print("ok   %s" % b.where(), flush=True)
                except (Failed, subprocess.TimeoutExpired) as e:
                    failures.append("%s:\n%s" % (b.where(), e))
                    print("FAIL %s" % b.where(), flush=True)
    for f in failures:
        print("\n" + f, file=sys.stderr)
    print("%d blocks run, %d failed, %d fragments" % (ran, len(failures), marked))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
