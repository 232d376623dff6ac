#!/usr/bin/env python3
"""Writes the fuzzers' seed corpora (corpus/<fuzzer>/<name>), each input laid
out as the fuzzer reads it. Rerun after changing an input layout."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
# SP 800-38A F.5 key and counter block.
KEY = bytes.fromhex("2b7e151628aed2a6abf7158809cf4f3c")
CTR = bytes.fromhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff")
KEY256 = bytes.fromhex("603deb1015ca71be2b73aef0857d7781"
                       "1f352c073b6108d72d9810a30914dff4")
FF = b"\xff" * 16
u8 = lambda v: struct.pack("<B", v)
u16 = lambda v: struct.pack("<H", v)
u32 = lambda v: struct.pack("<I", v)
u64 = lambda v: struct.pack("<Q", v)
LONG = 0x8000  # update-size flag for a long update
OVERLAP = 0x4000  # update-size flag: first try partially overlapping buffers


def cpu(offset, sizes, decrypter=False, in_place=0, key=KEY, ctr=CTR):
    return key + ctr + u64(offset) + u8(decrypter) + u64(in_place) + b"".join(map(u16, sizes))


def engine(ctr, pick, n, in_place=False, size=None, key=KEY256, counter=CTR):
    out = u8(1 if ctr else 0) + u8(pick)
    if size is not None:
        out += u32(size)
    return out + key + counter + u16(n) + u8(in_place)


def one_shot(in_at, out_at, length, round16=False, decrypt=False, counter=CTR):
    return u8(2) + KEY + counter + u16(in_at) + u16(out_at) + u16(length) + u8(round16) + u8(decrypt)


def overlap(a, b, n, small=False):
    return u8(3) + u64(a) + u64(b) + u64(n) + u8(small)


def inc(n, count, counter):
    return u8(n - 1) + u64(count) + counter


CORPORA = {
    "cpu_ctr_fuzz": {
        "f51-blocks": cpu(0, [16, 16, 16, 16]),
        "last-offset-wrap": cpu(2**64 - 1, [1, 17, LONG | 100], ctr=FF),
        "phase-15-decrypt-in-place": cpu(15, list(range(1, 21)), True, 2**64 - 1),
        "far-offset-mixed": cpu(2**40 + 7, [LONG | 4096, 0, 31], in_place=0b101),
        "no-updates": cpu(12345, []),
        "long-updates": cpu(3, [LONG | 0x3fff] * 4, in_place=0b10),
        "overlap-tries": cpu(7, [OVERLAP | 3 << 6 | 40, OVERLAP | LONG | 200, 33,
                                 OVERLAP | 2, OVERLAP | 63 << 6 | 17], True, in_place=0b1001),
    },
    "gpu_fuzz": {
        **{f"ecb-pick{p}-n{n}": engine(False, p, n, n % 2 == 1)
           for p, n in [(0, 1), (1, 4), (2, 300), (3, 17), (4, 2), (5, 255)]},
        **{f"ctr-pick{p}-n{n}": engine(True, p, n, n % 2 == 0)
           for p, n in [(0, 4), (1, 1), (2, 300), (3, 33), (4, 7), (5, 64)]},
        "ctr-wrap": engine(True, 0, 8, counter=FF),
        "ctr-three-thread-blocks": engine(True, 1, 1025, True),
        "ecb-two-thread-blocks": engine(False, 5, 513),
        "ecb-n0": engine(False, 2, 0),
        "ctr-n0": engine(True, 5, 0),
        "bad-size-64": engine(False, 0xf0, 4, size=64),
        "bad-size-0": engine(True, 0xff, 4, size=0),
        "bad-size-max": engine(True, 0xf7, 4, size=2**32 - 1),
        "oneshot-in-place": one_shot(64, 64, 256),
        "oneshot-disjoint": one_shot(0, 1024, 512, decrypt=True),
        "oneshot-touching": one_shot(0, 64, 64),
        "oneshot-touching-behind": one_shot(64, 0, 64),
        "oneshot-overlap-ahead": one_shot(0, 16, 64),
        "oneshot-overlap-behind": one_shot(20, 4, 64, round16=True),
        "oneshot-length-15": one_shot(0, 512, 15),
        "oneshot-length-0": one_shot(0, 16, 0),
        "oneshot-wrap": one_shot(0, 2048, 128, counter=FF),
        "overlap-same": overlap(1000, 1000, 16),
        "overlap-touching": overlap(1000, 1016, 16),
        "overlap-touching-behind": overlap(1016, 1000, 16),
        "overlap-one-byte": overlap(1000, 1015, 16),
        "overlap-top": overlap(2**64 - 32, 2**64 - 17, 16),
        "overlap-zero-length": overlap(5, 6, 0),
        "overlap-far": overlap(0, 2**63, 2**63),
    },
    "ctr_inc_fuzz": {
        **{f"carry-n{n}": inc(n, 1, b"\xff" * n) for n in (1, 2, 7, 8, 9, 15, 16, 17, 31, 32)},
        "max-count-n16": inc(16, 2**64 - 256, CTR),
        "max-count-n3": inc(3, 2**64 - 256, b"\x00\x00\x01"),
        "top-count-n16": inc(16, 2**64 - 1, FF),
        "top-count-n1": inc(1, 2**64 - 1, b"\xff"),
        "top-count-n9": inc(9, 2**64 - 200, b"\x00" + b"\xff" * 8),
        "zero-count-n32": inc(32, 0, bytes(range(32))),
        "mid-n12": inc(12, 0x0123456789abcdef, bytes(12)),
    },
}

for fuzzer, seeds in CORPORA.items():
    d = os.path.join(HERE, "corpus", fuzzer)
    os.makedirs(d, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)
