#!/usr/bin/python3
"""Overhead of the Python binding over the C++ call, on a 2048 x 2048 plane.

    PYTHONPATH=build/python bench/python_binding.py [--size 2048] [--repeats 15] [--rounds 5]

For each method, in alternating rounds in one process on the same arrays:
the library call timed in C++ around the call alone (scalon._scalon.time_library),
and the scalon function called from Python on a float32 C-contiguous array
with out= (no copy in or out), timed around the Python call. The overhead
is the ratio of the medians. The binding's own cost per call is also
measured directly on a 1 x 1 plane, where the sampled kernel and the
Lindeberg method do next to nothing (the transform methods' 1 x 1 time is
FFTW's planning). One thread everywhere (threads=1).
"""

import argparse
import statistics
import time

import numpy as np

import scalon
from scalon import _scalon

CASES = [
    ("dct sigma 2", _scalon.DCT, 2.0, 0, 0.0, lambda a, o: scalon.dct(a, 2.0, out=o, threads=1)),
    ("dft sigma 2", _scalon.DFT, 2.0, 0, 0.0, lambda a, o: scalon.dft(a, 2.0, out=o, threads=1)),
    ("sampled_kernel sigma 2 k 3", _scalon.SAMPLED_KERNEL, 2.0, 3, 0.0,
     lambda a, o: scalon.sampled_kernel(a, 2.0, 3, out=o, threads=1)),
    ("lindeberg sigma 1 gamma 0.5", _scalon.LINDEBERG, 1.0, 0, 0.5,
     lambda a, o: scalon.lindeberg(a, 1.0, 0.5, out=o, threads=1)),
]


def python_ms(fn, a, o, repeats):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn(a, o)
        times.append((time.perf_counter() - t0) * 1e3)
    return times


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size", type=int, default=2048)
    ap.add_argument("--repeats", type=int, default=15)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    n = args.size
    a = np.random.default_rng(1).random((n, n), dtype=np.float32)
    o = np.empty_like(a)
    tiny, tiny_out = a[:1, :1].copy(), np.empty((1, 1), np.float32)
    print(f"{n}x{n} float32 plane, one thread, {args.rounds} alternating rounds of "
          f"{args.repeats} calls each, medians over all calls")
    print("| method | C++ call ms | Python call ms | ratio | 1x1 plane from Python |")
    print("|---|---|---|---|---|")
    for label, method, sigma, k, gamma, fn in CASES:
        fn(a, o)  # first touch of the output pages
        cpp, py = [], []
        for _ in range(args.rounds):
            cpp += _scalon.time_library(method, a, o, sigma, k, gamma, 1, args.repeats)
            py += python_ms(fn, a, o, args.repeats)
        own = statistics.median(python_ms(fn, tiny, tiny_out, 2000)) * 1e3
        c, p = statistics.median(cpp), statistics.median(py)
        print(f"| {label} | {c:.2f} | {p:.2f} | {p / c:.4f} | {own:.1f} us |")


if __name__ == "__main__":
    main()
