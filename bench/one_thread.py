#!/usr/bin/python3
"""One thread against OpenCV: the sampled kernel against cv2.GaussianBlur and
one explicit Lindeberg step against cv2.filter2D with the same 3x3 stencil.

Usage: taskset -c N /usr/bin/python3 bench/one_thread.py BUILD [--size 4096]
       [--rounds 7] [--sigmas 1,2,5,10]

BUILD is a build folder holding libscalon.so. Every measurement runs on one
thread (scalon_options.threads = 1, cv2.setNumThreads(1)); the library and
OpenCV alternate within each round, so that a change of the machine's load
falls on both, and the medians of the rounds are printed with the ratios
and the load average before and after. The plane is a smooth random field
in [0, 255], as a photograph's grey levels.
"""
import argparse
import ctypes
import math
import os
import statistics
import time

import cv2
import numpy as np


class Error(ctypes.Structure):
    _fields_ = [("status", ctypes.c_int), ("text", ctypes.c_char * 256)]


class Options(ctypes.Structure):
    _fields_ = [("threads", ctypes.c_int), ("error", ctypes.POINTER(Error)),
                ("progress", ctypes.c_void_p), ("progress_ctx", ctypes.c_void_p)]


def plane(n):
    rng = np.random.default_rng(7)
    x = rng.random((n, n), dtype=np.float32) * 255.0
    # A little smoothing, so that the levels vary as in an image.
    return np.ascontiguousarray(cv2.GaussianBlur(x, (5, 5), 1.0), dtype=np.float32)


def timed(f):
    t0 = time.perf_counter()
    f()
    return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--size", type=int, default=4096)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--sigmas", default="1,2,5,10")
    ap.add_argument("--k", type=int, default=3)
    ap.add_argument("--gamma", type=float, default=0.5)
    ap.add_argument("--no-lindeberg", action="store_true")
    args = ap.parse_args()

    lib = ctypes.CDLL(os.path.join(args.build, "libscalon.so"))
    # The public functions have C++ linkage.
    sampled = getattr(lib, "_Z26scalon_sampled_kernel_withPKfPfiifiPK14scalon_options")
    lindeberg = getattr(lib, "_Z21scalon_lindeberg_withPKfPfiiffPK14scalon_options")
    fp = ctypes.POINTER(ctypes.c_float)
    sampled.argtypes = [fp, fp, ctypes.c_int, ctypes.c_int,
                                               ctypes.c_float, ctypes.c_int,
                                               ctypes.POINTER(Options)]
    lindeberg.argtypes = [fp, fp, ctypes.c_int, ctypes.c_int, ctypes.c_float,
                                          ctypes.c_float, ctypes.POINTER(Options)]
    err = Error()
    opt = Options(1, ctypes.pointer(err), None, None)
    cv2.setNumThreads(1)

    n = args.size
    x = plane(n)
    out = np.empty_like(x)
    ref = np.empty_like(x)
    px, po = x.ctypes.data_as(fp), out.ctypes.data_as(fp)

    cases = []
    for s in [float(v) for v in args.sigmas.split(",")]:
        r = int(math.trunc(args.k * s))

        def ours(s=s):
            if sampled(px, po, n, n, s, args.k, ctypes.byref(opt)):
                raise RuntimeError(err.text.decode())

        def peer(s=s, r=r):
            cv2.GaussianBlur(x, (2 * r + 1, 2 * r + 1), sigmaX=s, sigmaY=s, dst=ref,
                             borderType=cv2.BORDER_REFLECT)
        cases.append(("sampled kernel sigma %g k %d" % (s, args.k),
                      "GaussianBlur %dx%d" % (2 * r + 1, 2 * r + 1), ours, peer, 1))
    if not args.no_lindeberg:
        g = args.gamma
        d = 0.5 * (1.0 - g)
        kern = np.array([[d, g, d], [g, -4.0 * g - 4.0 * d, g], [d, g, d]], dtype=np.float32)

        # sigma 0.25 gives four steps: one sweep of the library's loop.
        def ours_step():
            if lindeberg(px, po, n, n, 0.25, g, ctypes.byref(opt)):
                raise RuntimeError(err.text.decode())

        def peer_step():
            cv2.filter2D(x, cv2.CV_32F, kern, dst=ref, borderType=cv2.BORDER_REFLECT)
        cases.append(("lindeberg one step gamma %g" % g, "filter2D 3x3", ours_step, peer_step, 4))

    load0 = os.getloadavg()
    times = {c[0]: ([], []) for c in cases}
    for c in cases:  # warm-up: page faults of the outputs, first plans
        c[2]()
        c[3]()
    for _ in range(args.rounds):
        for name, _, ours, peer, steps in cases:
            times[name][0].append(timed(ours) / steps)
            times[name][1].append(timed(peer))
    load1 = os.getloadavg()
    print("%dx%d, one thread, medians of %d interleaved rounds; load average %.2f -> %.2f"
          % (n, n, args.rounds, load0[0], load1[0]))
    print("| this project | ms | ns/px | peer | ms | ratio |")
    print("|---|---|---|---|---|---|")
    for name, peer_name, _, _, _ in cases:
        a = statistics.median(times[name][0]) * 1e3
        b = statistics.median(times[name][1]) * 1e3
        print("| %s | %.2f | %.3f | %s | %.2f | %.2f |"
              % (name, a, a * 1e6 / (n * n), peer_name, b, a / b))


if __name__ == "__main__":
    main()
