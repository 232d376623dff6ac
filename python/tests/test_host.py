"""Host buffers through the pipeline, against OpenSSL."""

import array

import numpy as np
import pytest
from conftest import ctr_ref, ecb_ref

import ornith

IV = bytes.fromhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff")


def test_version_is_the_librarys():
    with open(__file__.rsplit("/python/", 1)[0] + "/ornith.env") as f:
        facts = dict(line.strip().split("=", 1) for line in f if line[:1].isupper())
    assert ornith.__version__ == facts["ORNITH_VERSION"]


@pytest.mark.parametrize("key_bytes", [16, 24, 32])
@pytest.mark.parametrize("n", [0, 1, 15, 16, 17, 4096 + 5])
@pytest.mark.parametrize("offset", [0, 1, 15, 16, 31, 2**40 + 7])
def test_ctr_matches_openssl(rng, key_bytes, n, offset):
    key, data = rng.randbytes(key_bytes), rng.randbytes(n)
    want = ctr_ref(key, IV, data, offset % 4096) if offset < 2**40 else None
    got = ornith.Key(key).encrypt_ctr(data, IV, offset=offset)
    if want is None:  # far offsets: the counter advanced by offset // 16, as OpenSSL from that block
        block = (int.from_bytes(IV, "big") + offset // 16) % 2**128
        want = ctr_ref(key, block.to_bytes(16, "big"), data, offset % 16)
    assert got == want


def test_counter_wraps_modulo_2_128(rng):
    key, data = rng.randbytes(16), rng.randbytes(64)
    top = b"\xff" * 16
    assert ornith.Key(key).encrypt_ctr(data, top, offset=16) == ctr_ref(key, bytes(16), data)


@pytest.mark.parametrize("key_bytes", [16, 24, 32])
def test_sp800_38a_ctr_vector(key_bytes):
    keys = {16: "2b7e151628aed2a6abf7158809cf4f3c",
            24: "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
            32: "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"}
    first = {16: "874d6191b620e3261bef6864990db6ce", 24: "1abc932417521ca24f2b0459fe7e6e0b",
             32: "601ec313775789a5b7a7f504bbf3d228"}
    plain = bytes.fromhex("6bc1bee22e409f96e93d7e117393172a")
    got = ornith.Key(bytes.fromhex(keys[key_bytes])).encrypt_ctr(plain, IV)
    assert got.hex() == first[key_bytes]


@pytest.mark.parametrize("key_bytes", [16, 24, 32])
def test_ecb_matches_openssl(rng, key_bytes):
    key, data = rng.randbytes(key_bytes), rng.randbytes(16 * 300)
    assert ornith.Key(key).encrypt_ecb(data) == ecb_ref(key, data)


@pytest.mark.parametrize("kind", ["bytes", "bytearray", "memoryview", "numpy", "numpy2d", "array"])
def test_every_buffer_kind(rng, kind):
    key, data = rng.randbytes(16), rng.randbytes(96)
    src = {"bytes": data, "bytearray": bytearray(data), "memoryview": memoryview(data),
           "numpy": np.frombuffer(data, np.uint8), "numpy2d": np.frombuffer(data, np.uint32).reshape(4, 6),
           "array": array.array("B", data)}[kind]
    assert ornith.Key(key).encrypt_ctr(src, IV) == ctr_ref(key, IV, data)


def test_in_place_and_into_out(rng):
    key, data = rng.randbytes(32), rng.randbytes(1000)
    k = ornith.Key(key)
    buf = bytearray(data)
    assert k.encrypt_ctr(buf, IV, offset=3, out=buf) is buf
    assert bytes(buf) == ctr_ref(key, IV, data, 3)
    out = np.zeros(1000, np.uint8)
    assert k.encrypt_ctr(data, IV, out=out) is out
    assert out.tobytes() == ctr_ref(key, IV, data)
    # decryption is the same call
    assert k.encrypt_ctr(bytes(buf), IV, offset=3) == data


def test_kernel_names():
    assert ornith.Key(bytes(16)).kernel == ornith.default_kernel
    assert ornith.Key(bytes(16), kernel="tables").kernel == "tables"


def test_bitsliced_kernel(rng):
    try:
        k = ornith.Key(bytes(16), kernel="bitsliced")
    except ValueError as e:
        if "not in this build" in str(e):
            pytest.skip(str(e))
        raise
    key, data = rng.randbytes(16), rng.randbytes(100)
    assert ornith.Key(key, kernel="bitsliced").encrypt_ctr(data, IV, offset=5) == ctr_ref(key, IV, data, 5)
    assert k.kernel == "bitsliced"


released = memoryview(bytearray(32))
released.release()

BAD = [
    # (what, call, exception, words in its message)
    ("short key", lambda k: ornith.Key(bytes(15)), ValueError, "16, 24 or 32 bytes, not 15"),
    ("long key", lambda k: ornith.Key(bytes(33)), ValueError, "not 33"),
    ("empty key", lambda k: ornith.Key(b""), ValueError, "not 0"),
    ("key not bytes", lambda k: ornith.Key("0" * 16), TypeError, "key"),
    ("unknown kernel", lambda k: ornith.Key(bytes(16), kernel="fast"), ValueError, "'fast'"),
    ("ECB partial block", lambda k: k.encrypt_ecb(bytes(17)), ValueError, "whole blocks"),
    ("short counter", lambda k: k.encrypt_ctr(b"x", bytes(15)), ValueError, "16 bytes, not 15"),
    ("counter not bytes", lambda k: k.encrypt_ctr(b"x", 5), TypeError, "counter"),
    ("negative offset", lambda k: k.encrypt_ctr(b"x", IV, offset=-1), TypeError, ""),
    ("offset past 64 bits", lambda k: k.encrypt_ctr(b"x", IV, offset=2**64), TypeError, ""),
    ("src not a buffer", lambda k: k.encrypt_ctr(3, IV), TypeError, "src"),
    ("read-only out", lambda k: k.encrypt_ctr(b"ab", IV, out=b"cd"), ValueError, "read-only"),
    ("read-only memoryview out",
     lambda k: k.encrypt_ctr(b"ab", IV, out=memoryview(bytearray(2)).toreadonly()), ValueError, "read-only"),
    ("out of another size", lambda k: k.encrypt_ctr(b"ab", IV, out=bytearray(3)), ValueError, "3 bytes for 2"),
    ("non-contiguous src", lambda k: k.encrypt_ctr(np.zeros(64, np.uint8)[::2], IV), ValueError, "contiguous"),
    ("non-contiguous out",
     lambda k: k.encrypt_ctr(bytes(32), IV, out=np.zeros(64, np.uint8)[::2]), ValueError, "contiguous"),
    ("Fortran-order src", lambda k: k.encrypt_ctr(np.zeros((4, 4), np.uint8, order="F"), IV), ValueError,
     "contiguous"),
    ("released memoryview", lambda k: k.encrypt_ctr(released, IV), ValueError, "released"),
    ("overlapping out", lambda k: (lambda b: k.encrypt_ctr(memoryview(b)[:32], IV, out=memoryview(b)[8:40]))(
        bytearray(48)), ValueError, "overlaps"),
    ("stream for a host buffer", lambda k: k.encrypt_ctr(b"ab", IV, stream=5), ValueError, "stream"),
]


@pytest.mark.parametrize("what,call,exc,words", BAD, ids=[b[0] for b in BAD])
def test_bad_inputs(what, call, exc, words):
    k = ornith.Key(bytes(16))
    with pytest.raises(exc) as e:
        call(k)
    assert words in str(e.value)
