"""python -m ornith: a file, or one byte range of it, with AES-CTR on the
GPU, as `openssl enc -aes-N-ctr -K KEY -iv IV` writes it:

    python -m ornith -K KEY -iv IV -in FILE -out FILE [--offset N --length M]
                     [--kernel bitsliced|tables]

KEY and IV are hex, or env:NAME (the hex in that environment variable), or
file:PATH (the hex in that file), so that a key need not stand on the
command line. With --offset and --length, bytes [N, N + M) of the input are
encrypted into the same range of the existing output (create it first with
the input's size); ranges run by separate processes make together one
whole run's output.
"""

from __future__ import annotations

import argparse
import os
import sys

import ornith


def secret(text: str, what: str) -> bytes:
    if text.startswith("env:"):
        text = os.environ.get(text[4:], "")
    elif text.startswith("file:"):
        with open(text[5:]) as f:
            text = f.read()
    try:
        return bytes.fromhex(text.strip())
    except ValueError:
        raise SystemExit(f"python -m ornith: {what} is not hex") from None


def main(argv: list[str]) -> int:
    p = argparse.ArgumentParser(prog="python -m ornith", description=__doc__.split("\n\n")[0])
    p.add_argument("-K", required=True, help="the key: hex, env:NAME or file:PATH")
    p.add_argument("-iv", required=True, help="the first counter block: hex, env:NAME or file:PATH")
    p.add_argument("-in", dest="src", required=True)
    p.add_argument("-out", dest="dst", required=True)
    p.add_argument("--offset", type=int, help="the range's first byte (with --length)")
    p.add_argument("--length", type=int, help="the range's bytes (with --offset)")
    p.add_argument("--kernel", choices=["bitsliced", "tables"], default=ornith.default_kernel,
                   help=f"the device kernel (default {ornith.default_kernel})")
    a = p.parse_args(argv)
    if (a.offset is None) != (a.length is None):
        p.error("--offset and --length go together")
    try:
        key, iv = ornith.Key(secret(a.K, "the key"), kernel=a.kernel), secret(a.iv, "the IV")
        if a.offset is None:
            ornith.encrypt_file(key, iv, a.src, a.dst)
        else:
            ornith.encrypt_file_range(key, iv, a.src, a.dst, a.offset, a.length)
    except (ValueError, OSError, ornith.GpuError) as e:
        print(f"python -m ornith: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
