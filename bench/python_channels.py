#!/usr/bin/python3
"""A colour image in one call against three grey calls, from Python.

    PYTHONPATH=build/python bench/python_channels.py [--size 2048] [--repeats 9]

For each method, on one (size, size, 3) float32 array: the call with
channel_axis=-1 into a preallocated out=, against three calls on the
channels (rgb[..., c], each converted to a plane by the package) whose
results are stored into a preallocated colour array. Both give the same
bits; the figure is the ratio of the best times (default threads).
"""

import argparse
import time

import numpy as np

import scalon

METHODS = [
    ("dct sigma 3", lambda a, **kw: scalon.dct(a, 3.0, **kw)),
    ("dft sigma 3", lambda a, **kw: scalon.dft(a, 3.0, **kw)),
    ("sampled_kernel sigma 3", lambda a, **kw: scalon.sampled_kernel(a, 3.0, **kw)),
    ("lindeberg sigma 1", lambda a, **kw: scalon.lindeberg(a, 1.0, **kw)),
]


def best_ms(fn, repeats):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t0) * 1e3)
    return min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=2048)
    parser.add_argument("--repeats", type=int, default=9)
    args = parser.parse_args()
    rgb = np.random.default_rng(1).random((args.size, args.size, 3), dtype=np.float32)
    colour, grey = np.empty_like(rgb), np.empty_like(rgb)
    print(f"{args.size}² RGB float32, best of {args.repeats}")
    for name, fn in METHODS:
        def one_call():
            fn(rgb, channel_axis=-1, out=colour)

        def three_calls():
            for c in range(3):
                grey[..., c] = fn(rgb[..., c])

        one, three = best_ms(one_call, args.repeats), best_ms(three_calls, args.repeats)
        assert np.array_equal(colour.view(np.uint32), grey.view(np.uint32))
        print(f"{name:24s} channel_axis {one:8.1f} ms  three grey {three:8.1f} ms  "
              f"ratio {one / three:.2f}")


if __name__ == "__main__":
    main()
