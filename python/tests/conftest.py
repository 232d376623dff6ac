"""Fixtures of ornith's tests: references (OpenSSL through `cryptography`),
and a small producer of device arrays on the emulated device, by DLPack or
the CUDA Array Interface, whose stream can be held back (ctypes against the
emulated runtime the package ships)."""

from __future__ import annotations

import ctypes
import glob
import os
import random

import pytest
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

import ornith


def ctr_ref(key: bytes, iv: bytes, data: bytes, offset: int = 0) -> bytes:
    """OpenSSL's AES-CTR of data at byte offset of the stream."""
    enc = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()
    enc.update(bytes(offset))
    return enc.update(data)


def ecb_ref(key: bytes, data: bytes) -> bytes:
    return Cipher(algorithms.AES(key), modes.ECB()).encryptor().update(data)


@pytest.fixture
def rng(request):
    """A seeded random generator; a failure prints the seed (ORNITH_TEST_SEED
    replays it)."""
    seed = int(os.environ.get("ORNITH_TEST_SEED", random.randrange(2**32)))
    print(f"seed {seed} (ORNITH_TEST_SEED={seed} replays it)")
    return random.Random(seed)


def runtime_path() -> str | None:
    found = glob.glob(os.path.join(os.path.dirname(ornith.__file__), "libornith_emu.so*"))
    return found[0] if found else None


class _Version(ctypes.Structure):
    _fields_ = [("major", ctypes.c_uint32), ("minor", ctypes.c_uint32)]


class _Tensor(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("device_type", ctypes.c_int32), ("device_id", ctypes.c_int32),
                ("ndim", ctypes.c_int32), ("code", ctypes.c_uint8), ("bits", ctypes.c_uint8),
                ("lanes", ctypes.c_uint16), ("shape", ctypes.POINTER(ctypes.c_int64)),
                ("strides", ctypes.POINTER(ctypes.c_int64)), ("byte_offset", ctypes.c_uint64)]


_Deleter = ctypes.CFUNCTYPE(None, ctypes.c_void_p)


class _Managed(ctypes.Structure):  # DLManagedTensor, "dltensor"
    _fields_ = [("dl_tensor", _Tensor), ("manager_ctx", ctypes.c_void_p), ("deleter", _Deleter)]


class _Versioned(ctypes.Structure):  # DLManagedTensorVersioned, "dltensor_versioned"
    _fields_ = [("version", _Version), ("manager_ctx", ctypes.c_void_p), ("deleter", _Deleter),
                ("flags", ctypes.c_uint64), ("dl_tensor", _Tensor)]


_api = ctypes.pythonapi
_api.PyCapsule_New.restype = ctypes.py_object
_api.PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
_api.PyCapsule_GetName.restype = ctypes.c_char_p
_api.PyCapsule_GetName.argtypes = [ctypes.py_object]
_api.PyCapsule_IsValid.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
_api.PyCapsule_GetPointer.restype = ctypes.c_void_p
_api.PyCapsule_GetPointer.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
_NAMES = {True: b"dltensor_versioned", False: b"dltensor"}


class Emu:
    """The emulated runtime, for the producer."""

    def __init__(self, path: str):
        self.rt = ctypes.CDLL(path)
        self.libc = ctypes.CDLL(None)
        self.live: dict[int, object] = {}  # managed tensors not yet deleted
        self.deleted: list[int] = []
        self._deleter = _Deleter(self._delete)
        self._python_step = ctypes.CFUNCTYPE(None, ctypes.c_void_p)(lambda _: None)
        self._capsule_destructor = ctypes.CFUNCTYPE(None, ctypes.c_void_p)(self._destroy_capsule)

    def check(self, e: int, what: str) -> None:
        if e != 0:
            raise RuntimeError(f"{what}: CUDA error {e}")

    def malloc(self, n: int) -> int:
        p = ctypes.c_void_p()
        self.check(self.rt.cudaMalloc(ctypes.byref(p), ctypes.c_size_t(max(n, 1))), "cudaMalloc")
        return p.value

    def malloc_host(self, n: int) -> int:
        p = ctypes.c_void_p()
        self.check(self.rt.cudaMallocHost(ctypes.byref(p), ctypes.c_size_t(max(n, 1))), "cudaMallocHost")
        return p.value

    def to_device(self, p: int, data: bytes) -> None:
        self.check(self.rt.cudaMemcpy(ctypes.c_void_p(p), data, ctypes.c_size_t(len(data)), 1), "cudaMemcpy")

    def from_device(self, p: int, n: int) -> bytes:
        buf = ctypes.create_string_buffer(n)
        self.check(self.rt.cudaMemcpy(buf, ctypes.c_void_p(p), ctypes.c_size_t(n), 2), "cudaMemcpy")
        return buf.raw

    def stream(self) -> int:
        s = ctypes.c_void_p()
        self.check(self.rt.cudaStreamCreateWithFlags(ctypes.byref(s), 1), "cudaStreamCreateWithFlags")
        return s.value

    def held_copy(self, p: int, data: bytes, stream: int, delay_us: int = 0, needs_gil: bool = False):
        """Queues on |stream| a wait (a sleep of |delay_us| microseconds, or
        else on a semaphore), then the copy of |data| to device memory |p|;
        returns the semaphore's post(). The wait is C code (usleep or
        sem_wait as the host function), which needs no GIL; with
        |needs_gil| a host function in Python follows it."""
        sem = ctypes.create_string_buffer(64)
        self.libc.sem_init(sem, 0, 0)
        pinned = self.malloc_host(len(data))
        ctypes.memmove(pinned, data, len(data))
        fn, arg = (self.libc.usleep, ctypes.c_void_p(delay_us)) if delay_us else (self.libc.sem_wait, sem)
        self.check(self.rt.cudaLaunchHostFunc(ctypes.c_void_p(stream), ctypes.cast(fn, ctypes.c_void_p), arg),
                   "cudaLaunchHostFunc")
        if needs_gil:  # then a host function in Python, which must take the GIL to run
            self.check(self.rt.cudaLaunchHostFunc(ctypes.c_void_p(stream), self._python_step, None),
                       "cudaLaunchHostFunc")
        self.check(self.rt.cudaMemcpyAsync(ctypes.c_void_p(p), ctypes.c_void_p(pinned), ctypes.c_size_t(len(data)),
                                           1, ctypes.c_void_p(stream)), "cudaMemcpyAsync")
        self._keep = getattr(self, "_keep", []) + [sem]
        return lambda: self.libc.sem_post(sem)

    def order(self, consumer: int, producer: int) -> None:
        """Makes work on |consumer| wait for what is queued on |producer|."""
        ev = ctypes.c_void_p()
        self.check(self.rt.cudaEventCreateWithFlags(ctypes.byref(ev), 2), "cudaEventCreateWithFlags")
        self.check(self.rt.cudaEventRecord(ev, ctypes.c_void_p(producer)), "cudaEventRecord")
        self.check(self.rt.cudaStreamWaitEvent(ctypes.c_void_p(consumer), ev, 0), "cudaStreamWaitEvent")
        self.rt.cudaEventDestroy(ev)

    def capsule(self, t: _Tensor, versioned: bool, flags: int = 0):
        m = _Versioned(_Version(1, 1), None, self._deleter, flags, t) if versioned else _Managed(t, None, self._deleter)
        addr = ctypes.addressof(m)
        self.live[addr] = m
        return _api.PyCapsule_New(addr, _NAMES[versioned], ctypes.cast(self._capsule_destructor, ctypes.c_void_p))

    def _delete(self, addr: int) -> None:
        self.deleted.append(addr)
        self.live.pop(addr, None)

    def _destroy_capsule(self, capsule: int) -> None:
        # An unconsumed capsule still owns its tensor.
        for versioned, name in _NAMES.items():
            if _api.PyCapsule_IsValid(capsule, name):
                self._delete(_api.PyCapsule_GetPointer(capsule, name))


class DLArray:
    """A device array by DLPack: a uint8 vector (or |shape|, |strides| and
    |bits| as given) at device memory |ptr|; |stream| the producer's stream,
    which the consumer's is made to wait for."""

    def __init__(self, emu: Emu, ptr: int, n: int, *, stream: int | None = None, versioned: bool = True,
                 flags: int = 0, device_type: int = 2, shape=None, strides=None, bits: int = 8, byte_offset: int = 0,
                 on_export=None, device_id: int = 0):
        self.emu, self.ptr, self.n, self.stream, self.device_id = emu, ptr, n, stream, device_id
        self.versioned, self.flags, self.device_type = versioned, flags, device_type
        self.shape = (ctypes.c_int64 * len(shape or (n,)))(*(shape or (n,)))
        self.strides = (ctypes.c_int64 * len(strides))(*strides) if strides else None
        self.bits, self.byte_offset, self.on_export = bits, byte_offset, on_export
        self.streams_asked: list = []

    def __dlpack_device__(self):
        return (self.device_type, self.device_id)

    def _export(self, stream, versioned):
        self.streams_asked.append(stream)
        if self.on_export:
            self.on_export()
        if self.stream is not None and stream != -1:
            self.emu.order(1 if stream is None else stream, self.stream)
        t = _Tensor(self.ptr, self.device_type, self.device_id, len(self.shape), 0, self.bits, 1,
                    ctypes.cast(self.shape, ctypes.POINTER(ctypes.c_int64)),
                    ctypes.cast(self.strides, ctypes.POINTER(ctypes.c_int64)) if self.strides else None,
                    self.byte_offset)
        return self.emu.capsule(t, versioned, self.flags)

    def __dlpack__(self, *, stream=None, max_version=None, dl_device=None, copy=None):
        return self._export(stream, self.versioned and max_version is not None and max_version[0] >= 1)


class OldDLArray(DLArray):
    """A producer from before DLPack 1: no max_version, legacy capsules."""

    def __dlpack__(self, stream=None):
        return self._export(stream, False)


class CAIArray:
    """A device array by the CUDA Array Interface, version 3."""

    def __init__(self, ptr: int, n: int, *, stream=None, readonly=False, typestr="|u1", shape=None, strides=None,
                 version=3, on_export=None, **extra):
        self.d = dict(shape=shape or (n,), typestr=typestr, data=(ptr, readonly), version=version, strides=strides,
                      **extra)
        if version >= 3:
            self.d["stream"] = stream
        self.on_export = on_export

    @property
    def __cuda_array_interface__(self):
        if self.on_export:
            self.on_export()
        return self.d


@pytest.fixture(scope="session")
def emu():
    path = runtime_path()
    if path is None:
        pytest.skip("a GPU build of the package: the test producer allocates emulated device memory")
    return Emu(path)
