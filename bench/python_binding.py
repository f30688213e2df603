#!/usr/bin/python3
"""Overhead of the Python binding over the C++ call, on a 2048 x 2048 plane.

    PYTHONPATH=build/python bench/python_binding.py [--bin build] [--repeats 15] [--rounds 3]

For each method: the median time of the library function called from C++
(build/python/scalon_py_reference, the plain function on a malloc'd plane,
one process) and of the scalon call from Python on a float32 C-contiguous
array with out= (no copy in or out), in alternating rounds; the overhead is
the ratio of the medians. The binding's own cost per call is also measured
directly, on a 1 x 1 plane, where the library does next to nothing.
One thread everywhere (threads=1).
"""

import argparse
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import scalon

CASES = [
    ("dct", "sigma 2", lambda a, o: scalon.dct(a, 2.0, out=o, threads=1), 2.0, 0),
    ("dft", "sigma 2", lambda a, o: scalon.dft(a, 2.0, out=o, threads=1), 2.0, 0),
    ("sampled_kernel", "sigma 2 k 3", lambda a, o: scalon.sampled_kernel(a, 2.0, 3, out=o, threads=1), 2.0, 3),
    ("lindeberg", "sigma 1 gamma 0.5", lambda a, o: scalon.lindeberg(a, 1.0, 0.5, out=o, threads=1), 1.0, 0.5),
]


def python_median_ms(fn, a, o, repeats):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn(a, o)
        times.append((time.perf_counter() - t0) * 1e3)
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", default="build", help="build folder (default build)")
    ap.add_argument("--size", type=int, default=2048)
    ap.add_argument("--repeats", type=int, default=15)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    ref = pathlib.Path(args.bin) / "python" / "scalon_py_reference"
    if not ref.exists():
        sys.exit(f"{ref} not built")
    n = args.size
    a = np.random.default_rng(1).random((n, n), dtype=np.float32)
    o = np.empty_like(a)
    tiny, tiny_out = a[:1, :1].copy(), np.empty((1, 1), np.float32)
    with tempfile.TemporaryDirectory() as tmp:
        raw = pathlib.Path(tmp) / "in.raw"
        a.tofile(raw)
        print(f"{n}x{n} float32 plane, one thread, medians of {args.repeats} calls, "
              f"median of {args.rounds} rounds")
        print(f"| method | C++ ms | Python ms | ratio | binding's own cost per call (1x1 plane) |")
        print("|---|---|---|---|---|")
        for method, label, fn, sigma, param in CASES:
            cpp, py = [], []
            fn(a, o)  # first touch of the output pages
            for _ in range(args.rounds):
                out = subprocess.run(
                    [str(ref), method, str(n), str(n), repr(sigma), str(param), str(raw),
                     f"--time={args.repeats}"],
                    check=True, capture_output=True, text=True).stdout
                cpp.append(float(out))
                py.append(python_median_ms(fn, a, o, args.repeats))
            own = python_median_ms(fn, tiny, tiny_out, 2000) * 1e3
            c, p = statistics.median(cpp), statistics.median(py)
            print(f"| {method} {label} | {c:.2f} | {p:.2f} | {p / c:.3f} | {own:.1f} us "
                  f"({own / 1e3 / c * 100:.3f} % of the C++ call) |")


if __name__ == "__main__":
    main()
