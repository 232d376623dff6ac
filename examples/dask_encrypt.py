#!/usr/bin/env python3
"""Encrypts a file with AES-CTR on a Dask cluster, one byte range per task
and one GPU per worker, into exactly what `openssl enc -aes-N-ctr` writes:

    dask_encrypt.py -K KEY -iv IV --in FILE --out FILE [--range-bytes N]
                    [--kernel bitsliced|tables] [--gpus N | --scheduler ADDRESS]

CTR encrypts any byte range on its own (the counter at its offset), so the
ranges are independent tasks: each worker runs ornith.encrypt_file_range
into the same range of one output file on a file system every worker sees.
The output is made first with the input's size; when every task is done its
size is checked again.

Without --scheduler a local cluster starts with --gpus workers (default 1),
each seeing one GPU: worker i gets CUDA_VISIBLE_DEVICES=i,i+1,...,0,...,i-1,
as dask-cuda gives them, so its device 0 is GPU i. With --scheduler the same
tasks go to an existing cluster (whose workers were started the same way,
e.g. by dask-cuda's dask-cuda-worker). Each task reports the device it ran
on, and so does each worker first; the program prints one line per worker
and one per range.
"""

from __future__ import annotations

import argparse
import os
import sys

from distributed import Client, LocalCluster


class GpuCluster(LocalCluster):
    """A local cluster of |gpus| single-threaded worker processes, worker i
    seeing GPU i first (its CUDA_VISIBLE_DEVICES)."""

    def __init__(self, gpus: int, **kwargs):
        self.gpus = gpus
        super().__init__(n_workers=0, threads_per_worker=1, processes=True, **kwargs)
        self.scale(gpus)

    def new_worker_spec(self):
        new = super().new_worker_spec()
        name, worker = next(iter(new.items()))
        i = int(name) % self.gpus
        visible = ",".join(str((i + k) % self.gpus) for k in range(self.gpus))
        options = dict(worker["options"])
        options["env"] = {**options.get("env", {}), "CUDA_VISIBLE_DEVICES": visible}
        return {name: {**worker, "options": options}}


def encrypt_range(key: bytes, iv: bytes, src: str, dst: str, offset: int, length: int, kernel: str) -> dict:
    """The task: one range on this worker's GPU (its device 0)."""
    import ornith

    ornith.encrypt_file_range(ornith.Key(key, kernel=kernel), iv, src, dst, offset, length)
    return {"offset": offset, "length": length, "pid": os.getpid(),
            "visible": os.environ.get("CUDA_VISIBLE_DEVICES"), **ornith.current_device()}


def worker_device() -> dict:
    """What a worker sees: its CUDA_VISIBLE_DEVICES and its device 0."""
    import ornith

    return {"visible": os.environ.get("CUDA_VISIBLE_DEVICES"), **ornith.current_device()}


def ranges(size: int, range_bytes: int) -> list[tuple[int, int]]:
    return [(at, min(range_bytes, size - at)) for at in range(0, size, range_bytes)] or [(0, 0)]


def encrypt(client: Client, key: bytes, iv: bytes, src: str, dst: str, range_bytes: int,
            kernel: str = "tables") -> list[dict]:
    """Encrypts |src| into |dst| by ranges of |range_bytes| on |client|'s
    workers with |kernel|; returns each task's report, in the order of the
    ranges."""
    size = os.path.getsize(src)
    with open(dst, "wb") as f:
        f.truncate(size)
    tasks = [client.submit(encrypt_range, key, iv, src, dst, at, n, kernel, pure=False)
             for at, n in ranges(size, range_bytes)]
    reports = client.gather(tasks)
    if os.path.getsize(dst) != size:
        raise RuntimeError(f"{dst} has {os.path.getsize(dst)} bytes, not the input's {size}")
    return reports


def main(argv: list[str]) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("-K", required=True, help="the key, hex (32, 48 or 64 digits)")
    p.add_argument("-iv", required=True, help="the first counter block, hex (32 digits)")
    p.add_argument("--in", dest="src", required=True)
    p.add_argument("--out", dest="dst", required=True)
    p.add_argument("--range-bytes", type=int, default=64 << 20, help="bytes per task (default 64 MiB)")
    p.add_argument("--kernel", choices=["bitsliced", "tables"], help="the device kernel (default: ornith's)")
    where = p.add_mutually_exclusive_group()
    where.add_argument("--gpus", type=int, default=1, help="workers of a local cluster, one GPU each")
    where.add_argument("--scheduler", help="an existing cluster's scheduler address")
    a = p.parse_args(argv)
    if a.range_bytes <= 0 or a.gpus <= 0:
        p.error("--range-bytes and --gpus must be positive")
    key, iv = bytes.fromhex(a.K), bytes.fromhex(a.iv)
    cluster = None if a.scheduler else GpuCluster(a.gpus, dashboard_address=None)
    try:
        with Client(a.scheduler or cluster) as client:
            client.wait_for_workers(1 if a.scheduler else a.gpus)
            for worker, d in sorted(client.run(worker_device).items()):
                print(f"worker {worker}: CUDA_VISIBLE_DEVICES={d['visible']}, device {d['ordinal']} {d['uuid']} "
                      f"(PCI bus {d['pci_bus_id']})")
            kernel = a.kernel or client.submit(lambda: __import__("ornith").default_kernel).result()
            for r in encrypt(client, key, iv, a.src, a.dst, a.range_bytes, kernel):
                print(f"range [{r['offset']}, {r['offset'] + r['length']}): worker pid {r['pid']}, "
                      f"CUDA_VISIBLE_DEVICES={r['visible']}, device {r['ordinal']} {r['uuid']} "
                      f"(PCI bus {r['pci_bus_id']})")
    finally:
        if cluster is not None:
            cluster.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
