#!/usr/bin/env python3
"""The PNG reader's fast decoder against libpng alone, and a whole
sampled-kernel run before and after it.

Usage: bench/decoder_runs.py BUILD [--before BUILD0] [--sizes 2048 4096 8192]
                             [--rounds 9] [--runs 7] [--work DIR]
  BUILD   a build folder with bench/bench_decode and scalon_sampled_kernel
          (-DSCALON_BUILD_BENCH=ON);
  BUILD0  a build of the tree before the fast decoder (its
          scalon_sampled_kernel only), for the whole runs.

The inputs are those of bench/whole_runs.py: data/coffee.png tiled by
half-sample symmetric extension to N x N, an RGB PNG written by OpenCV at
level 6. The decoder table is bench_decode on one thread
(SCALON_NUM_THREADS=1): medians of interleaved rounds, fast / libpng. The
whole runs (scalon_sampled_kernel N 2 3, default threads) alternate between
the two builds, so that a change of the machine's load falls on both. Every
row carries the one-minute load average at its start and end.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

import cv2

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from whole_runs import tiled  # noqa: E402


def load():
    return os.getloadavg()[0]


def wall(cmd):
    t0 = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--before", default=None)
    ap.add_argument("--sizes", type=int, nargs="+", default=[2048, 4096, 8192])
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--work", default=None)
    args = ap.parse_args()
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    work = args.work or tempfile.mkdtemp(prefix="decoder_runs.")
    bgr = cv2.imread(os.path.join(repo, "data", "coffee.png"), cv2.IMREAD_COLOR)
    inputs = {}
    for n in args.sizes:
        inputs[n] = os.path.join(work, "photo_%d.png" % n)
        if not os.path.exists(inputs[n]):
            cv2.imwrite(inputs[n], tiled(bgr, n), [cv2.IMWRITE_PNG_COMPRESSION, 6])

    print("| size | fast decoder (ms) | libpng alone (ms) | fast / libpng | load |")
    print("|---|---|---|---|---|")
    env = dict(os.environ, SCALON_NUM_THREADS="1")
    for n in args.sizes:
        p = subprocess.run([os.path.join(args.build, "bench", "bench_decode"), inputs[n],
                            str(args.rounds)], check=True, capture_output=True, text=True,
                           env=env)
        kv = dict(x.split("=") for x in p.stdout.split())
        print("| %d² | %s | %s | %s× | %s–%s |" % (n, kv["fast_ms"], kv["libpng_ms"],
                                                  kv["ratio"], kv["load_before"],
                                                  kv["load_after"]), flush=True)

    if args.before is None:
        return
    print()
    print("| size | run before (s) | run after (s) | after / before | load |")
    print("|---|---|---|---|---|")
    for n in args.sizes:
        out = os.path.join(work, "out_%d.png" % n)
        cmds = [[os.path.join(b, "scalon_sampled_kernel"), inputs[n], "2", "3", out]
                for b in (args.before, args.build)]
        for c in cmds:
            wall(c)  # warms the cache
        l0 = load()
        before, after = [], []
        for r in range(args.runs):
            order = (0, 1) if r % 2 == 0 else (1, 0)
            for i in order:
                (before if i == 0 else after).append(wall(cmds[i]))
        b, a = statistics.median(before), statistics.median(after)
        print("| %d² | %.3f | %.3f | %.2f× | %.2f–%.2f |" % (n, b, a, a / b, l0, load()),
              flush=True)


if __name__ == "__main__":
    main()
