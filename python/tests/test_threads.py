"""Several threads encrypting at once, with one key and with a key each,
host buffers and device arrays, each result against OpenSSL."""

import threading

from conftest import DLArray, ctr_ref

import ornith

IV = bytes(range(16))


def run_threads(work, n=6):
    errors = []

    def guarded(i):
        try:
            work(i)
        except BaseException as e:  # noqa: BLE001 - handed to the main thread
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors


def test_host_buffers_from_threads(rng):
    data = [rng.randbytes(20_000 + i) for i in range(6)]
    own_keys = [rng.randbytes(32) for _ in range(6)]
    shared_bytes = rng.randbytes(16)
    shared = ornith.Key(shared_bytes)

    def work(i):
        for _ in range(3):
            assert shared.encrypt_ctr(data[i], IV, offset=i) == ctr_ref(shared_bytes, IV, data[i], i)
            assert ornith.Key(own_keys[i]).encrypt_ctr(data[i], IV) == ctr_ref(own_keys[i], IV, data[i])

    run_threads(work)


def test_device_arrays_from_threads(emu, rng):
    key = rng.randbytes(24)
    k = ornith.Key(key)
    data = [rng.randbytes(4096 + 16 * i + i) for i in range(6)]
    ptrs = [emu.malloc(len(d)) for d in data]
    for p, d in zip(ptrs, data):
        emu.to_device(p, d)

    def work(i):
        s = emu.stream() if i % 2 else None
        arr = DLArray(emu, ptrs[i], len(data[i]))
        k.encrypt_ctr(arr, IV, offset=3 * i, out=arr, stream=s)

    run_threads(work)
    for i, (p, d) in enumerate(zip(ptrs, data)):
        assert emu.from_device(p, len(d)) == ctr_ref(key, IV, d, 3 * i)
