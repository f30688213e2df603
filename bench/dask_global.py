#!/usr/bin/python3
"""The global methods and the long diffusion of scalon.dask on a local cluster, from zarr to zarr.

    PYTHONPATH=build/python bench/dask_global.py [--size 16384] [--chunk 1024]
        [--band 512] [--workers 4] [--memory-limit 1GiB] [--methods dct,dft,lindeberg]
        [--dir DIR] [--no-whole]

The input plane (size x size float32) is generated into a zarr store in DIR
(default: a temporary folder), then each method runs on a LocalCluster of
`workers` processes of one thread, each with the memory limit given, from
that store to another (DCT and DFT at sigma 4, Lindeberg at sigma 10,
gamma 0.5). Workers are restarted before each method, so that the peak
resident memory each reports (getrusage's ru_maxrss) is that method's.
Against it: one call of the in-memory method on all cores of the client
(skipped with --no-whole, or when the plane does not fit in half of the
memory available). Reported for each method: wall time on the cluster, the
in-memory call's, their ratio, each worker's peak resident memory against
its limit and against the band (band rows x size float32: the unit of the
passes; Lindeberg's tasks are chunks with a halo instead), and whether every chunk of the output has the in-memory bits (one
SHA-256 digest a chunk).
"""

import argparse
import hashlib
import os
import resource
import shutil
import tempfile
import time

import dask
import dask.array as da
import numpy as np

import scalon
import scalon.dask as sd

SIGMA = {"dct": 4.0, "dft": 4.0, "lindeberg": 10.0}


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


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def method_call(name, x, sigma, band):
    if name == "dct":
        return sd.dct(x, sigma, band=band)
    if name == "dft":
        return sd.dft(x, sigma, band=band)
    return sd.lindeberg(x, sigma, 0.5)


def whole_call(name, a, sigma):
    if name == "dct":
        return scalon.dct(a, sigma)
    if name == "dft":
        return scalon.dft(a, sigma)
    return scalon.lindeberg(a, sigma, 0.5)


def chunk_digests(get, shape, chunk):
    out = []
    for r in range(0, shape[0], chunk):
        for c in range(0, shape[1], chunk):
            out.append(hashlib.sha256(np.ascontiguousarray(
                get(slice(r, r + chunk), slice(c, c + chunk))).tobytes()).hexdigest())
    return out


def available_bytes():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size", type=int, default=16384)
    ap.add_argument("--chunk", type=int, default=1024)
    ap.add_argument("--band", type=int, default=512, help="rows and columns of a pass's band")
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--memory-limit", default="1GiB")
    ap.add_argument("--methods", default="dct,dft,lindeberg")
    ap.add_argument("--dir")
    ap.add_argument("--no-whole", action="store_true")
    args = ap.parse_args()
    import distributed
    import zarr

    n, c = args.size, args.chunk
    top = tempfile.mkdtemp(prefix="scalon-dask-global-", dir=args.dir)
    try:
        src = os.path.join(top, "in.zarr")
        with dask.config.set({"distributed.worker.memory.target": 0.4,
                              "distributed.worker.memory.spill": 0.5}):
            cluster = distributed.LocalCluster(
                n_workers=args.workers, threads_per_worker=1, processes=True,
                memory_limit=args.memory_limit, host="127.0.0.1", dashboard_address=None,
                local_directory=top)
        client = distributed.Client(cluster)
        try:
            x = da.map_blocks(generated_chunk, dtype=np.float32,
                              chunks=((c,) * (n // c) + ((n % c,) if n % c else ()),) * 2)
            t0 = time.perf_counter()
            client.compute(x.to_zarr(src, compute=False)).result()
            print(f"{n}x{n} float32 ({n * n * 4 / 2**30:.2f} GiB) in zarr chunks {c}x{c}: "
                  f"written in {time.perf_counter() - t0:.1f} s; {args.workers} workers x 1 "
                  f"thread, memory limit {args.memory_limit} each")
            limit = next(iter(client.scheduler_info()["workers"].values()))["memory_limit"]
            results = {}
            for name in args.methods.split(","):
                client.restart()
                base = client.run(peak_rss_mib)
                dst = os.path.join(top, f"{name}.zarr")
                y = method_call(name, da.from_zarr(src), SIGMA[name], args.band)
                t0 = time.perf_counter()
                client.compute(y.to_zarr(dst, compute=False, overwrite=True)).result()
                wall = time.perf_counter() - t0
                peaks = client.run(peak_rss_mib)
                results[name] = (wall, dst, list(base.values()), list(peaks.values()))
        finally:
            client.close()
            cluster.close()

        fits = not args.no_whole and 4 * n * n * 4 < available_bytes() // 2
        band_mib = args.band * n * 4 / 2**20
        for name, (wall, dst, base, peaks) in results.items():
            line = f"{name} sigma {SIGMA[name]}: cluster {wall:.1f} s"
            same = None
            if fits:
                a = zarr.open(src, mode="r")[:]
                t0 = time.perf_counter()
                want = whole_call(name, a, SIGMA[name])
                whole = time.perf_counter() - t0
                del a
                out = zarr.open(dst, mode="r")
                same = chunk_digests(lambda r, s: want[r, s], (n, n), c) == chunk_digests(
                    lambda r, s: out[r, s], (n, n), c)
                del want
                line += f", in memory on all cores {whole:.1f} s, ratio {wall / whole:.2f}"
            print(line)
            print("  worker peak RSS MiB: " + ", ".join(f"{p:.0f}" for p in peaks)
                  + f" (started at {min(base):.0f}-{max(base):.0f}; limit "
                  f"{limit / 2**20:.0f}; band {band_mib:.0f} MiB; peak - start "
                  f"{max(p - b for p, b in zip(peaks, base)) / band_mib:.2f} bands)")
            if same is not None:
                print(f"  every chunk with the in-memory bits: {'yes' if same else 'NO'}")
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
