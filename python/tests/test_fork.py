"""Fork: a child of a process that used the device refuses every call with
GpuError (the device does not survive fork), drops its keys without
touching the device and exits; the parent goes on. In a child process of
the test, with a time limit: a hang fails."""

import subprocess
import sys

import pytest

SCRIPT = """
import gc, os, sys, ornith
k = ornith.Key(bytes(16))
first = k.encrypt_ctr(b"abc", bytes(16))
pid = os.fork()
if pid == 0:
    refused = 0
    for call in (lambda: k.encrypt_ctr(b"abc", bytes(16)), lambda: ornith.Key(bytes(16)), ornith.current_device):
        try:
            call()
        except ornith.GpuError as e:
            refused += "forked" in str(e)
    del k
    gc.collect()
    sys.exit(0 if refused == 3 else 1)
_, status = os.waitpid(pid, 0)
assert os.waitstatus_to_exitcode(status) == 0, status
assert k.encrypt_ctr(b"abc", bytes(16)) == first
print("done")
"""


def test_a_forked_child_refuses_and_the_parent_goes_on():
    try:
        r = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True, timeout=30)
    except subprocess.TimeoutExpired:
        pytest.fail("a forked child hung on the device")
    assert r.stdout.strip() == "done", r.stderr
