"""Device arrays by DLPack and the CUDA Array Interface, on the emulated
device, against OpenSSL: in place and into another array, the producer's
stream waited for, capsules consumed as DLPack says, bad layouts refused."""

import ctypes

import pytest
from conftest import CAIArray, DLArray, OldDLArray, ctr_ref, ecb_ref

import ornith

IV = bytes.fromhex("000102030405060708090a0b0c0d0e0f")
PRODUCERS = {
    "dlpack": lambda emu, p, n, **kw: DLArray(emu, p, n, **kw),
    "dlpack-legacy": lambda emu, p, n, **kw: DLArray(emu, p, n, versioned=False, **kw),
    "dlpack-old": lambda emu, p, n, **kw: OldDLArray(emu, p, n, **kw),
    "cai": lambda emu, p, n, **kw: CAIArray(p, n, **kw),
}


def device_bytes(emu, data: bytes, pad: int = 0) -> int:
    p = emu.malloc(len(data) + pad)
    emu.to_device(p + pad, data)
    return p + pad


@pytest.mark.parametrize("producer", PRODUCERS)
@pytest.mark.parametrize("n,offset,shift", [(16 * 64, 0, 0), (1000, 0, 0), (1000, 7, 0), (33, 16 * 5 + 15, 0),
                                            (256, 0, 4), (1, 15, 1)])
def test_ctr_in_place_and_into_out(emu, rng, producer, n, offset, shift):
    make = PRODUCERS[producer]
    key, data = rng.randbytes(32), rng.randbytes(n)
    k = ornith.Key(key)
    p = device_bytes(emu, data, shift)
    src = make(emu, p, n)
    assert k.encrypt_ctr(src, IV, offset=offset, out=src) is src
    assert emu.from_device(p, n) == ctr_ref(key, IV, data, offset)
    q = device_bytes(emu, bytes(n), shift)
    out = make(emu, q, n)
    k.encrypt_ctr(make(emu, p, n), IV, offset=offset, out=out)
    assert emu.from_device(q, n) == data  # decrypted again


@pytest.mark.parametrize("producer", PRODUCERS)
def test_ecb(emu, rng, producer):
    key, data = rng.randbytes(24), rng.randbytes(16 * 100)
    p, q = device_bytes(emu, data), emu.malloc(len(data))
    make = PRODUCERS[producer]
    ornith.Key(key).encrypt_ecb(make(emu, p, len(data)), out=make(emu, q, len(data)))
    assert emu.from_device(q, len(data)) == ecb_ref(key, data)


def test_wider_elements_and_shapes(emu, rng):
    key, data = rng.randbytes(16), rng.randbytes(8 * 12)
    p = device_bytes(emu, data)
    for arr in (DLArray(emu, p, 0, shape=(8, 3), bits=32), DLArray(emu, p, 0, shape=(8, 3), strides=(3, 1), bits=32),
                CAIArray(p, 0, shape=(8, 3), typestr="<f4", strides=(12, 4))):
        ornith.Key(key).encrypt_ctr(arr, IV, out=arr)
        data = ctr_ref(key, IV, data)
        assert emu.from_device(p, len(data)) == data


@pytest.mark.parametrize("producer,stream", [("dlpack", None), ("dlpack-legacy", None), ("cai", None),
                                             ("cai", 1), ("cai", 2)])
def test_the_producers_stream_is_waited_for(emu, rng, producer, stream):
    """The producer's stream (one of its own, or the legacy or per-thread
    default stream: 1, 2) still holds the copy of the data when the
    consumer gets the array: the consumer's work must follow it."""
    key, data = rng.randbytes(16), rng.randbytes(4096)
    p = emu.malloc(len(data))
    emu.to_device(p, bytes(len(data)))
    s = stream or emu.stream()
    emu.held_copy(p, data, s, delay_us=300_000)
    arr = PRODUCERS[producer](emu, p, len(data), stream=s)
    ornith.Key(key).encrypt_ctr(arr, IV, out=arr)
    assert emu.from_device(p, len(data)) == ctr_ref(key, IV, data)


def test_dlpack_gets_the_consumers_stream(emu):
    p = device_bytes(emu, bytes(32))
    arr = DLArray(emu, p, 32)
    k = ornith.Key(bytes(16))
    k.encrypt_ctr(arr, IV, out=arr)
    s = emu.stream()
    k.encrypt_ctr(arr, IV, out=arr, stream=s)
    k.encrypt_ctr(arr, IV, out=arr, stream=1)
    assert arr.streams_asked == [2, s, 1]  # the per-thread default stream, then the ones given


@pytest.mark.parametrize("versioned", [True, False])
def test_capsules_are_consumed_and_released(emu, versioned):
    p = device_bytes(emu, bytes(48))
    arr = DLArray(emu, p, 48, versioned=versioned)
    before = len(emu.deleted)
    ornith.Key(bytes(16)).encrypt_ctr(arr, IV, out=arr)
    assert len(emu.deleted) == before + 1 and not emu.live
    cap = arr.__dlpack__(max_version=(1, 0))
    name = ctypes.pythonapi.PyCapsule_GetName(cap)
    assert name == (b"dltensor_versioned" if versioned else b"dltensor")


def test_cai_stream_none_means_no_wait_and_version_2_is_read(emu, rng):
    key, data = rng.randbytes(16), rng.randbytes(64)
    p = device_bytes(emu, data)
    for arr in (CAIArray(p, 64, stream=None), CAIArray(p, 64, version=2)):
        ornith.Key(key).encrypt_ctr(arr, IV, out=arr)
        data = ctr_ref(key, IV, data)
        assert emu.from_device(p, 64) == data


def test_held_gil_would_deadlock_so_it_is_released(emu, tmp_path):
    """The producer's stream runs a host function in Python (which takes the
    GIL) before the data's copy, 0.2 s after the consumer has it: a call
    that kept the GIL while it waits would never end. So it runs in a child
    process, which times out then."""
    import subprocess
    import sys
    script = tmp_path / "gil.py"
    script.write_text(f"""
import sys
sys.path.insert(0, {str(__file__.rsplit('/', 1)[0])!r})
from conftest import Emu, DLArray, ctr_ref, runtime_path
import ornith
emu = Emu(runtime_path())
p = emu.malloc(64); s = emu.stream()
emu.held_copy(p, bytes(range(64)), s, delay_us=200_000, needs_gil=True)
arr = DLArray(emu, p, 64, stream=s)
ornith.Key(bytes(16)).encrypt_ctr(arr, bytes(16), out=arr)
assert emu.from_device(p, 64) == ctr_ref(bytes(16), bytes(16), bytes(range(64)))
print("done")
""")
    try:
        r = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=20)
    except subprocess.TimeoutExpired:
        pytest.fail("the call kept the GIL while it waited for the producer's stream")
    assert r.stdout.strip() == "done", r.stderr


class _BadDevice(DLArray):
    def __dlpack_device__(self):
        return "cuda"


class _NotCapsule(DLArray):
    def __dlpack__(self, **kwargs):
        return b"capsule"


def test_a_stream_object_is_a_stream(emu, rng):
    """An object with __cuda_stream__ names its stream."""
    key, data = rng.randbytes(16), rng.randbytes(48)
    p = device_bytes(emu, data)
    arr = DLArray(emu, p, 48)
    stream = type("Stream", (), {"__cuda_stream__": lambda self: (0, emu.stream())})()
    ornith.Key(key).encrypt_ctr(arr, IV, out=arr, stream=stream)
    assert emu.from_device(p, 48) == ctr_ref(key, IV, data)


def test_arrays_on_another_device(emu, tmp_path):
    """With two emulated devices: an array on device 1 is encrypted there
    (the key made there too) and the thread's current device stays 0; src
    and out on two devices, and a device the process does not see, are
    refused. In a child process: the device count is read once."""
    import subprocess
    import sys
    script = tmp_path / "devices.py"
    script.write_text(f"""
import sys
sys.path.insert(0, {str(__file__.rsplit('/', 1)[0])!r})
from conftest import Emu, DLArray, ctr_ref, runtime_path
import ornith
emu = Emu(runtime_path())
k = ornith.Key(bytes(16))
p = emu.malloc(64); emu.to_device(p, bytes(64))
k.encrypt_ctr(DLArray(emu, p, 64, device_id=1), bytes(16), out=DLArray(emu, p, 64, device_id=1))
assert emu.from_device(p, 64) == ctr_ref(bytes(16), bytes(16), bytes(64))
assert ornith.current_device()["ordinal"] == 0
for out, words in ((DLArray(emu, p, 64, device_id=0), "another device"), (DLArray(emu, p, 64, device_id=2), "of 2")):
    try:
        k.encrypt_ctr(DLArray(emu, p, 64, device_id=1), bytes(16), out=out)
        raise SystemExit("not refused")
    except ValueError as e:
        assert words in str(e), e
print("done")
""")
    env = {**__import__("os").environ, "ORNITH_EMU_DEVICES": "2"}
    env.pop("CUDA_VISIBLE_DEVICES", None)
    r = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=60, env=env)
    assert r.stdout.strip() == "done", r.stderr


def _ro_dl(emu, p):
    return DLArray(emu, p, 32, flags=1)


BAD = [
    ("no out", lambda e, p, k: k.encrypt_ctr(DLArray(e, p, 32), IV), ValueError, "out=src"),
    ("host out", lambda e, p, k: k.encrypt_ctr(DLArray(e, p, 32), IV, out=bytearray(32)), ValueError, "device array"),
    ("CPU DLPack", lambda e, p, k: (lambda a: k.encrypt_ctr(a, IV, out=a))(DLArray(e, p, 32, device_type=1)),
     ValueError, "not CUDA"),
    ("read-only DLPack", lambda e, p, k: (lambda a: k.encrypt_ctr(a, IV, out=a))(_ro_dl(e, p)), ValueError, "read-only"),
    ("read-only CAI", lambda e, p, k: (lambda a: k.encrypt_ctr(a, IV, out=a))(CAIArray(p, 32, readonly=True)),
     ValueError, "read-only"),
    ("strided DLPack", lambda e, p, k: (lambda a: k.encrypt_ctr(a, IV, out=a))(
        DLArray(e, p, 0, shape=(16,), strides=(2,))), ValueError, "contiguous"),
    ("strided CAI", lambda e, p, k: (lambda a: k.encrypt_ctr(a, IV, out=a))(
        CAIArray(p, 0, shape=(4, 4), strides=(1, 4))), ValueError, "contiguous"),
    ("sub-byte elements", lambda e, p, k: (lambda a: k.encrypt_ctr(a, IV, out=a))(
        DLArray(e, p, 0, shape=(64,), bits=4)), ValueError, "whole bytes"),
    ("CAI stream 0", lambda e, p, k: (lambda a: k.encrypt_ctr(a, IV, out=a))(CAIArray(p, 32, stream=0)),
     ValueError, "stream 0"),
    ("CAI mask", lambda e, p, k: (lambda a: k.encrypt_ctr(a, IV, out=a))(CAIArray(p, 32, mask=object())),
     ValueError, "masked"),
    ("CAI host pointer", lambda e, p, k: (lambda b, a: k.encrypt_ctr(a, IV, out=a))(
        *(lambda b: (b, CAIArray(ctypes.addressof(b), 32)))(ctypes.create_string_buffer(32))),
     ValueError, "device memory"),
    ("CAI version 1", lambda e, p, k: (lambda a: k.encrypt_ctr(a, IV, out=a))(CAIArray(p, 32, version=1)),
     ValueError, "version 1"),
    ("out of another size", lambda e, p, k: k.encrypt_ctr(DLArray(e, p, 32), IV, out=DLArray(e, p + 32, 16)),
     ValueError, "16 bytes for 32"),
    ("overlapping out", lambda e, p, k: k.encrypt_ctr(DLArray(e, p, 32), IV, out=DLArray(e, p + 16, 32)),
     ValueError, "overlaps"),
    ("ECB partial block", lambda e, p, k: (lambda a: k.encrypt_ecb(a, out=a))(DLArray(e, p, 20)), ValueError,
     "whole blocks"),
    ("stream 0", lambda e, p, k: (lambda a: k.encrypt_ctr(a, IV, out=a, stream=0))(DLArray(e, p, 32)), ValueError,
     "stream"),
    ("stream not a stream", lambda e, p, k: (lambda a: k.encrypt_ctr(a, IV, out=a, stream="s"))(DLArray(e, p, 32)),
     TypeError, "stream"),
    ("DLPack device not a pair", lambda e, p, k: (lambda a: k.encrypt_ctr(a, IV, out=a))(_BadDevice(e, p, 32)),
     TypeError, "wrong type"),
    ("__dlpack__ not a capsule", lambda e, p, k: (lambda a: k.encrypt_ctr(a, IV, out=a))(_NotCapsule(e, p, 32)),
     ValueError, "no unused DLPack capsule"),
    ("DLPack size overflowing", lambda e, p, k: (lambda a: k.encrypt_ctr(a, IV, out=a))(
        DLArray(e, p, 0, shape=(2**33, 2**33))), ValueError, "overflows"),
    ("CAI size overflowing", lambda e, p, k: (lambda a: k.encrypt_ctr(a, IV, out=a))(
        CAIArray(p, 0, shape=(2**40, 2**40))), ValueError, "overflows"),
    ("DLPack past its memory", lambda e, p, k: (lambda a: k.encrypt_ctr(a, IV, out=a))(DLArray(e, p, 1 << 24)),
     ValueError, "last byte"),
    ("CAI negative pointer", lambda e, p, k: (lambda a: k.encrypt_ctr(a, IV, out=a))(CAIArray(-16, 32)),
     TypeError, "wrong type"),
    ("unknown stream", lambda e, p, k: (lambda a: k.encrypt_ctr(a, IV, out=a, stream=12345))(DLArray(e, p, 32)),
     ornith.GpuError, "GPU failure"),
]


@pytest.mark.parametrize("what,call,exc,words", BAD, ids=[b[0] for b in BAD])
def test_bad_arrays(emu, what, call, exc, words):
    p = device_bytes(emu, bytes(64))
    with pytest.raises(exc) as e:
        call(emu, p, ornith.Key(bytes(16)))
    assert words in str(e.value)
    assert not emu.live  # every capsule's tensor released, even on the error path
    q = device_bytes(emu, bytes(16))  # and the device still works: no refusal reached it
    ornith.Key(bytes(16)).encrypt_ctr(DLArray(emu, q, 16), IV, out=DLArray(emu, q, 16))
    assert emu.from_device(q, 16) == ctr_ref(bytes(16), IV, bytes(16))
