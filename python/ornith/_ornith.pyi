"""Types of ornith's compiled module (python/src/module.cpp)."""

from typing import Any

__version__: str
default_kernel: str

class GpuError(RuntimeError):
    """A device step failed; the message names it (and the CUDA error)."""

def current_device() -> dict[str, Any]:
    """The calling thread's current device: its ``ordinal``, ``name``,
    ``pci_bus_id`` and ``uuid`` ("GPU-..."), what tells the devices apart."""

class Key:
    """An AES key (16, 24 or 32 bytes: AES-128, -192, -256) on the device.

    ``kernel`` is "tables" or "bitsliced" (default: ``default_kernel``, the
    pipeline's); a kernel this build lacks is a ValueError. The key is made
    on the calling thread's current device, and on others as arrays there
    need it; its bytes are wiped when the object goes.
    """

    def __init__(self, key: Any, kernel: str = ...) -> None: ...
    @property
    def key_bytes(self) -> int: ...
    @property
    def kernel(self) -> str: ...
    def encrypt_ecb(self, src: Any, out: Any = None, stream: Any = None) -> Any:
        """ECB over whole 16-byte blocks. ``src``: a device array (DLPack or
        the CUDA Array Interface; ``out`` a device array of the same bytes,
        ``src`` itself for in place; ``stream`` an int handle or an object
        with ``__cuda_stream__``, default each thread's default stream) or a
        host buffer (``out``: a writable buffer, or None for new bytes).
        Returns ``out``, or the new bytes. Waits until the work is done."""
    def encrypt_ctr(self, src: Any, counter: Any, offset: int = 0, out: Any = None, stream: Any = None) -> Any:
        """CTR from byte ``offset`` of the stream whose first counter block
        is ``counter`` (16 bytes, a big-endian number): the counter is
        advanced by offset // 16 and the key stream starts offset % 16 bytes
        into its block. Any length. Otherwise as ``encrypt_ecb``."""
