"""AES on NVIDIA GPUs, from Python: libornith's ECB and CTR encryption.

``Key(key_bytes)`` holds an AES-128, -192 or -256 key on the device. Its
``encrypt_ecb`` and ``encrypt_ctr`` take

* device arrays (DLPack's ``__dlpack__`` or ``__cuda_array_interface__``
  version 3, from CuPy, PyTorch, JAX, Numba...), encrypted in place
  (``out=src``) or into ``out`` on a stream, with the producer's stream
  waited for as those protocols say; and
* host buffers (``bytes``, ``bytearray``, ``memoryview``, NumPy arrays),
  moved through the device in pieces.

CTR starts at any byte ``offset`` of its stream, so work splits by byte
range: ``encrypt_file_range`` encrypts one range of a file into the same
range of the output, and the ranges of separate processes make together the
output of one ``encrypt_file`` run, which is ``openssl enc -aes-N-ctr``'s
(``python -m ornith`` does either from the command line).

Errors: ``ValueError`` for bad keys, lengths and layouts, ``TypeError`` for
objects that are no buffer or array, ``GpuError`` (a ``RuntimeError``)
naming the device step that failed. Decryption is the same call.
"""

from __future__ import annotations

import os
from typing import Union

from ._ornith import GpuError, Key, __version__, current_device, default_kernel

# Shown as ornith.GpuError and ornith.Key, where users name them.
GpuError.__module__ = Key.__module__ = __name__

__all__ = ["GpuError", "Key", "__version__", "current_device", "default_kernel", "encrypt_file", "encrypt_file_range"]

# Bytes read, encrypted and written at a time by the file functions.
_CHUNK = 16 << 20

_Path = Union[str, "os.PathLike[str]"]


def _key(key: Key | bytes) -> Key:
    return key if isinstance(key, Key) else Key(key)


def _encrypt_range(key: Key, iv: bytes, src, dst, offset: int, length: int) -> None:
    """Encrypts ``length`` bytes of the open file ``src`` from ``offset``
    into the open file ``dst`` at the same offset; each piece is read before
    it is written, so ``dst`` may be ``src`` itself."""
    if memoryview(iv).nbytes != 16:
        raise ValueError(f"iv: a counter block has 16 bytes, not {memoryview(iv).nbytes}")
    buf = bytearray(min(_CHUNK, length))
    done = 0
    while done < length:
        view = memoryview(buf)[: min(_CHUNK, length - done)]
        got = os.preadv(src.fileno(), [view], offset + done)
        if got != len(view):
            raise ValueError(f"src: ended at byte {offset + done + got}, before the range's end")
        key.encrypt_ctr(view, iv, offset=offset + done, out=view)
        at = 0
        while at < got:
            at += os.pwrite(dst.fileno(), view[at:], offset + done + at)
        done += got


def encrypt_file(key: Key | bytes, iv: bytes, src: _Path, dst: _Path) -> int:
    """Encrypts (or decrypts) the file ``src`` with AES-CTR into ``dst``
    (created, or overwritten in place and cut to the input's size; ``dst``
    may be ``src``), as ``openssl enc -aes-N-ctr -K KEY -iv IV`` and
    ``ctr_file`` do; ``iv`` is the 16-byte counter block of the first byte.
    Returns the bytes written. Unlike ``ctr_file``, which replaces its output
    atomically, a failure part way leaves ``dst`` part written."""
    k = _key(key)
    with open(src, "rb") as s, open(os.open(dst, os.O_WRONLY | os.O_CREAT, 0o666), "wb") as d:
        size = os.fstat(s.fileno()).st_size
        _encrypt_range(k, iv, s, d, 0, size)
        d.truncate(size)
        return size


def encrypt_file_range(key: Key | bytes, iv: bytes, src: _Path, dst: _Path, offset: int, length: int) -> None:
    """Encrypts bytes [offset, offset + length) of ``src`` into the same
    range of the existing file ``dst``, with the counter at that offset:
    the ranges of any number of processes, in any order, together write what
    ``encrypt_file`` would. ``dst`` is neither created nor truncated: make it
    first with the input's size (``os.truncate``), then compare the result's
    size (and, to be sure, a digest) with the input's once every range is
    done."""
    if offset < 0 or length < 0:
        raise ValueError(f"offset and length must not be negative: {offset}, {length}")
    k = _key(key)
    with open(src, "rb") as s, open(dst, "r+b") as d:
        size = os.fstat(s.fileno()).st_size
        if offset + length > size:
            raise ValueError(f"the range [{offset}, {offset + length}) ends past src's {size} bytes")
        _encrypt_range(k, iv, s, d, offset, length)
