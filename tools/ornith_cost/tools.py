"""tools: the CUDA tools the report runs (nvdisasm, cuobjdump, ptxas), at
the paths the build gives."""
import os
import re
import subprocess


class ToolError(Exception):
    """ToolError: a tool failed; the message is its last words."""


def run(cmd):
    """run returns (exit status, stdout, stderr) of |cmd|; a program that
    cannot be started gives status 127 and the reason as stderr."""
    try:
        p = subprocess.run(cmd, capture_output=True, text=True)
    except OSError as err:
        return 127, "", "%s: %s" % (cmd[0], err.strerror)
    return p.returncode, p.stdout, p.stderr


def tool_version(path):
    """tool_version returns the version that |path| --version prints
    (13.0.88), or "unknown version"."""
    code, out, _ = run([path, "--version"])
    m = re.search(r"release ([\d.]+), V([\d.]+)", out)
    return m.group(2) if code == 0 and m else "unknown version"


def executable(path):
    return bool(path) and os.access(path, os.X_OK)


class Toolkit:
    """Toolkit: one toolkit's nvdisasm and cuobjdump in |directory|, called
    |label| in the report; nvdisasm is None where they are not there."""

    def __init__(self, label, directory):
        self.label, self.nvdisasm, self.cuobjdump = label, None, None
        if directory and executable(os.path.join(directory, "nvdisasm")):
            self.nvdisasm = os.path.join(directory, "nvdisasm")
            self.cuobjdump = os.path.join(directory, "cuobjdump")
        self.version = tool_version(self.nvdisasm) if self.nvdisasm else None

    def describe(self):
        if not self.nvdisasm:
            return "%s: not found" % self.label
        return "%s: nvdisasm %s (%s), cuobjdump %s (%s)" % (
            self.label, self.version, self.nvdisasm, tool_version(self.cuobjdump),
            self.cuobjdump)


def resources(cuobjdump, cubin):
    """resources returns {kernel: {REG, STACK, SHARED, LOCAL, ...}} from
    cuobjdump -res-usage of the file |cubin|. Raises ToolError if
    cuobjdump fails."""
    code, out, err = run([cuobjdump, "-res-usage", cubin])
    if code != 0:
        raise ToolError(err.strip() or "cuobjdump failed")
    res, name = {}, None
    for line in out.splitlines():
        m = re.match(r"\s*Function (\S+):", line)
        if m:
            name = m.group(1)
        elif name and "REG:" in line:
            res[name] = {k: int(v) for k, v in re.findall(r"(\w+):(\d+)", line)}
            name = None
    return res
