#!/usr/bin/python3
"""The tiled sampled kernel on a local cluster of worker processes against the whole-array call.

    PYTHONPATH=build/python bench/dask_tiled.py [--size 16384] [--chunk 2048] [--workers 4]

The input plane (size x size float32; 1 GiB at 16384) is a function of the
sample indices, so the workers generate their chunks themselves and the
client generates the whole plane the same way. The tiled result is reduced
to one SHA-256 digest per chunk on the workers (nothing of the result
travels), and the whole-array result's chunks are digested the same way:
equal digests for every chunk means bit-identical results. Reported: the
wall-clock time of the tiled run (generating the input, smoothing with the
halo, digesting), of generating and digesting the input alone on the
cluster, and of the whole-array call (one thread) in the client.
"""

import argparse
import hashlib
import time

import dask.array as da
import numpy as np

import scalon
import scalon.dask as sd


def plane_part(rows, cols):
    """Samples in [0, 1) from an integer hash of the global indices."""
    i = rows.astype(np.uint64)[:, None]
    j = cols.astype(np.uint64)[None, :]
    v = (i * np.uint64(2654435761) + j * np.uint64(40503) + (i * j) % np.uint64(65521))
    v ^= v >> np.uint64(13)
    v = (v * np.uint64(0x5BD1E995)) & np.uint64(0xFFFFFF)
    return (v.astype(np.float32) / np.float32(16777216.0))


def generated_chunk(block_info=None):
    (r0, r1), (c0, c1) = block_info[None]["array-location"]
    return plane_part(np.arange(r0, r1), np.arange(c0, c1))


def digest_chunk(block):
    return np.array([[hashlib.sha256(np.ascontiguousarray(block).tobytes()).hexdigest()]],
                    dtype=object)


def digests(x):
    return x.map_blocks(digest_chunk, dtype=object, chunks=(1,) * x.ndim)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size", type=int, default=16384)
    ap.add_argument("--chunk", type=int, default=2048)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--sigma", type=float, default=2.0)
    ap.add_argument("--k", type=int, default=3)
    args = ap.parse_args()
    from distributed import Client, LocalCluster

    n, c = args.size, args.chunk
    with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                      dashboard_address=":0") as cluster, Client(cluster) as client:
        x = da.map_blocks(generated_chunk, dtype=np.float32,
                          chunks=((c,) * (n // c) + ((n % c,) if n % c else ()),) * 2)
        t0 = time.perf_counter()
        input_digests = digests(x).compute()
        t_input = time.perf_counter() - t0
        y = sd.sampled_kernel(x, args.sigma, args.k)
        t0 = time.perf_counter()
        tiled = digests(y).compute()
        t_tiled = time.perf_counter() - t0
        chunks = y.chunks

    whole_in = np.empty((n, n), np.float32)
    for r0 in range(0, n, 512):  # in bands, to keep the integer temporaries small
        whole_in[r0:r0 + 512] = plane_part(np.arange(r0, min(r0 + 512, n)), np.arange(n))
    t0 = time.perf_counter()
    whole = scalon.sampled_kernel(whole_in, args.sigma, args.k, threads=1)
    t_whole = time.perf_counter() - t0
    del whole_in
    rows = np.cumsum((0,) + chunks[0])
    cols = np.cumsum((0,) + chunks[1])
    want = np.array([[hashlib.sha256(np.ascontiguousarray(
        whole[rows[i]:rows[i + 1], cols[j]:cols[j + 1]]).tobytes()).hexdigest()
        for j in range(len(chunks[1]))] for i in range(len(chunks[0]))], dtype=object)
    same = np.array_equal(want, tiled)
    r = scalon.sampled_kernel_radius(args.sigma, args.k)
    print(f"{n}x{n} float32 plane ({n * n * 4 / 2**30:.2f} GiB), sampled kernel sigma "
          f"{args.sigma} k {args.k} (halo {r}), chunks {c}x{c}, {args.workers} worker "
          f"processes x 1 thread")
    print(f"tiled on the cluster (generate + smooth + digest): {t_tiled:.2f} s")
    print(f"  of which generating and digesting the input alone: {t_input:.2f} s")
    print(f"whole-array call in the client, one thread:         {t_whole:.2f} s")
    print(f"bit-identical, every one of {tiled.size} chunks: {'yes' if same else 'NO'}")
    if not same:
        raise SystemExit(1)


if __name__ == "__main__":
    main()
