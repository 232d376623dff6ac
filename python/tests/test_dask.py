"""The Dask example (examples/dask_encrypt.py): a local cluster of two
workers on two emulated devices, a file of several ranges (cut inside
blocks), the output byte for byte `openssl enc -aes-256-ctr`'s, and each
worker on its own device."""

import os
import re
import shutil
import socket
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "dask_encrypt.py"
KEY, IV = "2b7e151628aed2a6abf7158809cf4f3c" * 2, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"


def loopback_works():
    """Whether a TCP connection to 127.0.0.1 can be made (a network
    namespace starts with its loopback down)."""
    try:
        with socket.socket() as server:
            server.bind(("127.0.0.1", 0))
            server.listen(1)
            socket.create_connection(server.getsockname(), timeout=5).close()
        return True
    except OSError:
        return False


def test_dask_example_is_openssl_enc(tmp_path, rng, emu):
    pytest.importorskip("distributed", reason="distributed is not installed (scripts/install-deps.sh)")
    if shutil.which("openssl") is None:
        pytest.skip("no openssl command")
    if not loopback_works():
        pytest.skip("the cluster's workers talk over TCP, and 127.0.0.1 is unreachable here")
    plain, out, ref = tmp_path / "plain", tmp_path / "out", tmp_path / "ref"
    plain.write_bytes(rng.randbytes(5 * 40_000 + 123))
    env = {**os.environ, "ORNITH_EMU_DEVICES": "2"}
    env.pop("CUDA_VISIBLE_DEVICES", None)
    r = subprocess.run([sys.executable, str(EXAMPLE), "-K", KEY, "-iv", IV, "--in", str(plain), "--out", str(out),
                        "--range-bytes", "40001", "--gpus", "2"], env=env, capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    subprocess.run(["openssl", "enc", "-aes-256-ctr", "-K", KEY, "-iv", IV, "-in", str(plain), "-out", str(ref)],
                   check=True)
    assert out.read_bytes() == ref.read_bytes()
    workers = re.findall(r"^worker .*: CUDA_VISIBLE_DEVICES=(\S+), device 0 \S+ \(PCI bus (\d+)\)$", r.stdout, re.M)
    assert sorted(workers) == [("0,1", "1"), ("1,0", "2")], r.stdout
    assert len(re.findall(r"^range \[", r.stdout, re.M)) == 6
