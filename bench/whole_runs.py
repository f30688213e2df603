#!/usr/bin/env python3
"""Whole runs of the four smoothing commands on all cores against the libpng
floor, and the PNG writer alone against libpng's.

Usage: bench/whole_runs.py BUILD [--sizes 4096 8192] [--runs 5] [--work DIR]
  BUILD  a build folder with the programs and bench/png_floor
         (-DSCALON_BUILD_BENCH=ON).

The input is data/coffee.png tiled by half-sample symmetric extension to
N x N (an RGB PNG written by OpenCV at level 6). Each command runs with its
default threads, alternately with png_floor (libpng alone decoding the input
and writing the command's output levels as a default Adam7 grey PNG, in the
same process), so that a change of the machine's load falls on both. Prints
a Markdown table of medians and ratios (command / floor), then the writer
alone (png_floor --writer on the sampled-kernel output): libpng's default
write against io_png_write_u8, with the two file sizes.
"""
import argparse
import os
import re
import statistics
import subprocess
import tempfile
import time

import cv2
import numpy as np

COMMANDS = [
    ("scalon_sampled_kernel", ["2", "3"], "sampled kernel σ 2 k 3"),
    ("scalon_dft", ["2"], "DFT σ 2"),
    ("scalon_dct", ["2"], "DCT σ 2"),
    ("scalon_lindeberg", ["2", "0.5"], "Lindeberg σ 2 γ 0.5"),
]


def tiled(img, n):
    """img extended by half-sample symmetric reflection to n x n."""
    while img.shape[0] < n or img.shape[1] < n:
        pad = [(0, max(0, min(n - img.shape[0], img.shape[0]))),
               (0, max(0, min(n - img.shape[1], img.shape[1])))]
        pad += [(0, 0)] * (img.ndim - 2)
        img = np.pad(img, pad, mode="symmetric")
    return np.ascontiguousarray(img[:n, :n])


def wall(cmd):
    t0 = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t0


def floor(build, inp, ref, out):
    p = subprocess.run([os.path.join(build, "bench", "png_floor"), inp, ref, out, "1"],
                       check=True, capture_output=True, text=True)
    return float(re.search(r"median_s=([0-9.eE+-]+)", p.stdout).group(1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--sizes", type=int, nargs="+", default=[4096, 8192])
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--work", default=None)
    args = ap.parse_args()
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    work = args.work or tempfile.mkdtemp(prefix="whole_runs.")
    bgr = cv2.imread(os.path.join(repo, "data", "coffee.png"), cv2.IMREAD_COLOR)
    print("| size | command | run (s) | floor (s) | run / floor |")
    print("|---|---|---|---|---|")
    writer_rows = []
    for n in args.sizes:
        inp = os.path.join(work, "photo_%d.png" % n)
        cv2.imwrite(inp, tiled(bgr, n), [cv2.IMWRITE_PNG_COMPRESSION, 6])
        for prog, params, label in COMMANDS:
            out = os.path.join(work, "%s_%d.png" % (prog, n))
            cmd = [os.path.join(args.build, prog), inp] + params + [out]
            wall(cmd)  # warms the cache, writes the floor's reference
            runs, floors = [], []
            for _ in range(args.runs):
                runs.append(wall(cmd))
                floors.append(floor(args.build, inp, out, os.path.join(work, "floor.png")))
            r, f = statistics.median(runs), statistics.median(floors)
            print("| %d² | %s | %.3f | %.3f | %.2f× |" % (n, label, r, f, r / f), flush=True)
        ref = os.path.join(work, "scalon_sampled_kernel_%d.png" % n)
        p = subprocess.run([os.path.join(args.build, "bench", "png_floor"), "--writer", ref,
                            os.path.join(work, "writer.png"), str(args.runs)],
                           check=True, capture_output=True, text=True)
        writer_rows.append((n, dict(kv.split("=") for kv in p.stdout.split())))
    print()
    print("| size | libpng write (s) | scalon write (s) | speed-up | libpng bytes | scalon bytes "
          "| size ratio |")
    print("|---|---|---|---|---|---|---|")
    for n, w in writer_rows:
        print("| %d² | %s | %s | %s× | %s | %s | %s |" % (
            n, w["libpng_s"], w["scalon_s"], w["speedup"], w["libpng_bytes"],
            w["scalon_bytes"], w["size_ratio"]))


if __name__ == "__main__":
    main()
