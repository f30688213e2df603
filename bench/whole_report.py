#!/usr/bin/python3
"""Whole runs of the four smoothing programs against the libpng floor, with
the phase split, on all cores and on 4 pinned cores, interleaved with the
peers in one run.

Usage:
    bench/whole_report.py BUILD [--sizes 2048 4096 8192] [--rounds 5]
                          [--big-rounds 3] [--pin 0-3] [--peers vips,magick]
                          [--work DIR]

BUILD is a build folder with the programs, bench/png_floor and
bench/whole_phases (-DSCALON_BUILD_BENCH=ON). The peers come from Debian:
`scripts/setup libvips-tools imagemagick` (ImageMagick is called as
/usr/bin/convert, Debian's own binary).

The input: data/coffee.png tiled by half-sample symmetric extension to
N x N, an RGB PNG written by OpenCV at level 6 (as bench/whole_runs.py).
For each size, every round runs once, in an order that rotates from round
to round, each of:
  - the program (`scalon_sampled_kernel IN 2 3 OUT`, `scalon_dft IN 2 OUT`,
    `scalon_dct IN 2 OUT`, `scalon_lindeberg IN 2 0.5 OUT`), wall time;
  - bench/whole_phases, the same calls in one fresh process with the read
    (read_image_to_gray), the method and the write (printImage) timed apart;
  - the floor, bench/png_floor IN REF OUT 1: libpng alone decoding the
    input and writing the program's output levels as a default Adam7 grey
    PNG (decode and encode apart);
  - the peers doing the same job (RGB PNG in, grey σ 2 Adam7 PNG out):
    `vips colourspace IN T.v b-w` then `vips gaussblur T.v OUT[interlace] 2
    --precision float --min-ampl 0.01` (the two times added), and
    `convert IN -colorspace Gray -gaussian-blur 6x2 -interlace PNG OUT`;
all of it once with the default threads and once under `taskset -c PIN`
(VIPS_CONCURRENCY and MAGICK_THREAD_LIMIT set to the pinned count; the
programs read their affinity). Figures are medians over the rounds; sizes
of 8192 and above take --big-rounds rounds. The load average (1 minute)
and the runnable count, lowest and highest over the size's rounds, are
printed with each table.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np

PROGRAMS = [
    ("sampled-kernel", "scalon_sampled_kernel", ["2", "3"], "sampled kernel σ 2 k 3", 0.15),
    ("dft", "scalon_dft", ["2"], "DFT σ 2", 0.20),
    ("dct", "scalon_dct", ["2"], "DCT σ 2", 0.22),
    ("lindeberg", "scalon_lindeberg", ["2", "0.5"], "Lindeberg σ 2 γ 0.5", 0.28),
]


def loadavg():
    with open("/proc/loadavg") as f:
        parts = f.read().split()
    return float(parts[0]), int(parts[3].split("/")[0])


def tiled(img, n):
    """img extended by half-sample symmetric reflection to n x n."""
    while img.shape[0] < n or img.shape[1] < n:
        pad = [(0, max(0, min(n - img.shape[0], img.shape[0]))),
               (0, max(0, min(n - img.shape[1], img.shape[1])))]
        pad += [(0, 0)] * (img.ndim - 2)
        img = np.pad(img, pad, mode="symmetric")
    return np.ascontiguousarray(img[:n, :n])


def run(cmd, env):
    t0 = time.perf_counter()
    p = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True, env=env)
    return time.perf_counter() - t0, p.stdout


def peer_run(cmd, env):
    """A peer's wall time, or NaN where it refuses the image (Debian's
    ImageMagick policy caps the pixel cache at 256 MiB and 128 megapixels,
    which an 8192 x 8192 image exceeds)."""
    t0 = time.perf_counter()
    p = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    return time.perf_counter() - t0 if p.returncode == 0 else float("nan")


def fields(text):
    return {k: float(v) for k, v in re.findall(r"(\w+)=([0-9.eE+-]+)", text)}


def environment(pinned, scalon_threads=None):
    env = dict(os.environ)
    for v in ("SCALON_NUM_THREADS", "OMP_NUM_THREADS", "VIPS_CONCURRENCY",
              "MAGICK_THREAD_LIMIT"):
        env.pop(v, None)
    if pinned:
        env["VIPS_CONCURRENCY"] = str(pinned)
        env["MAGICK_THREAD_LIMIT"] = str(pinned)
    if scalon_threads:
        env["SCALON_NUM_THREADS"] = str(scalon_threads)
    return env


def cpu_count(spec):
    cpus = set()
    for part in spec.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return len(cpus)


def measure_size(args, build, inp, n, rounds):
    work = args.work
    bench = os.path.join(build, "bench")
    cases = {}
    warm = []
    npin = cpu_count(args.pin)
    # The pinned CPUs twice: with the programs' default threads, and told
    # their count (the default counts the whole machine's runnable threads
    # against the pinned CPUs). libpng's floor and the peers are the same
    # in both, so they run in the first only.
    for tag, pinned, threads in (("all", 0, None), ("pin", npin, None), ("pinT", npin, npin)):
        env = environment(pinned, threads)
        pre = ["taskset", "-c", args.pin] if pinned else []
        for key, prog, params, _, _ in PROGRAMS:
            out = os.path.join(work, "%s_%d_%s.png" % (key, n, tag))
            cmd = pre + [os.path.join(build, prog), inp] + params + [out]
            warm.append((cmd, env))
            cases[(key, tag, "run")] = (lambda c=cmd, e=env: {"wall": run(c, e)[0]})
            ph = pre + [os.path.join(bench, "whole_phases"), key, inp,
                        os.path.join(work, "phases_%d_%s.png" % (n, tag)), params[0]] + params[1:]
            cases[(key, tag, "phases")] = (lambda c=ph, e=env: fields(run(c, e)[1]))
            if threads:
                continue
            fl = pre + [os.path.join(bench, "png_floor"), inp, out,
                        os.path.join(work, "floor_%d_%s.png" % (n, tag)), "1"]
            cases[(key, tag, "floor")] = (lambda c=fl, e=env: fields(run(c, e)[1]))
        if threads:
            continue
        if "vips" in args.peers:
            t = os.path.join(work, "vips_%d_%s.v" % (n, tag))
            out = os.path.join(work, "vips_%d_%s.png" % (n, tag))
            a = pre + ["vips", "colourspace", inp, t, "b-w"]
            b = pre + ["vips", "gaussblur", t, out + "[interlace]", "2", "--precision", "float",
                       "--min-ampl", "0.01"]
            cases[("vips", tag, "run")] = (
                lambda a=a, b=b, e=env, t=t: {"wall": run(a, e)[0] + run(b, e)[0]})
        if "magick" in args.peers:
            out = os.path.join(work, "magick_%d_%s.png" % (n, tag))
            c = pre + ["/usr/bin/convert", inp, "-colorspace", "Gray", "-gaussian-blur", "6x2",
                       "-interlace", "PNG", out]
            cases[("magick", tag, "run")] = (lambda c=c, e=env: {"wall": peer_run(c, e)})
    # One untimed run of each program warms the page cache and writes the
    # floor's reference levels.
    for cmd, env in warm:
        run(cmd, env)
    names = list(cases)
    times = {k: [] for k in names}
    seen = [loadavg()]
    for r in range(rounds):
        k = (r * 7) % len(names)
        for name in names[k:] + names[:k]:
            times[name].append(cases[name]())
        seen.append(loadavg())
        print("whole_report: %d² round %d of %d, load %.2f" % (n, r + 1, rounds, seen[-1][0]),
              file=sys.stderr, flush=True)
    return times, seen


def med(samples, field):
    return statistics.median(s[field] for s in samples)


def report_size(args, n, rounds, times, seen):
    la = [s[0] for s in seen]
    rn = [s[1] for s in seen]
    print("### %d²: whole runs against the libpng floor" % n)
    print()
    print("Medians of %d interleaved rounds; load average %.2f–%.2f, runnable %d–%d. "
          "`4 pinned`: `taskset -c %s`; `T=4`: SCALON_NUM_THREADS=4 besides (the floor is "
          "the pinned one)." % (rounds, min(la), max(la), min(rn), max(rn), args.pin))
    print()
    print("| command | cores | run (s) | phases: read + smooth + write (s) "
          "| floor: decode + encode (s) | run / floor | target (8192², idle) |")
    print("|---|---|---|---|---|---|---|")
    for key, _, _, label, target in PROGRAMS:
        for tag, cname in (("all", "all"), ("pin", "4 pinned"), ("pinT", "4 pinned, T=4")):
            w = med(times[(key, tag, "run")], "wall")
            ph = times[(key, tag, "phases")]
            fl = times[(key, "pin" if tag == "pinT" else tag, "floor")]
            d, s, e = med(ph, "decode_s"), med(ph, "smooth_s"), med(ph, "encode_s")
            fd, fe, ft = med(fl, "decode_s"), med(fl, "encode_s"), med(fl, "median_s")
            print("| %s | %s | %.3f | %.3f + %.3f + %.3f | %.3f + %.3f | %.2f× | %s |" % (
                label, cname, w, d, s, e, fd, fe, w / ft,
                "≤ %.2f×" % target if tag == "all" else ""))
    peers = [p for p in ("vips", "magick") if p in args.peers]
    if peers:
        print()
        print("The peers on the same job (RGB PNG in, grey σ 2 Adam7 PNG out), and the "
              "sampled kernel's run over theirs:")
        print()
        print("| peer | cores | run (s) | run / floor | sampled kernel / peer |")
        print("|---|---|---|---|---|")
        names = {"vips": "`vips colourspace b-w` + `vips gaussblur --precision float "
                         "--min-ampl 0.01`",
                 "magick": "`convert -colorspace Gray -gaussian-blur 6x2 -interlace PNG`"}
        for p in peers:
            for tag, cname in (("all", "all"), ("pin", "4 pinned")):
                w = med(times[(p, tag, "run")], "wall")
                ft = med(times[("sampled-kernel", tag, "floor")], "median_s")
                sk = med(times[("sampled-kernel", tag, "run")], "wall")
                skt = med(times[("sampled-kernel", "pinT", "run")], "wall")
                if w != w:
                    print("| %s | %s | refused (resource policy) | | |" % (names[p], cname))
                    continue
                print("| %s | %s | %.3f | %.2f× | %.2f×%s |" % (
                    names[p], cname, w, w / ft, sk / w,
                    " (T=4: %.2f×)" % (skt / w) if tag == "pin" else ""))
    print(flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build")
    ap.add_argument("--sizes", type=int, nargs="+", default=[2048, 4096, 8192])
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--big-rounds", type=int, default=3)
    ap.add_argument("--pin", default="0-3")
    ap.add_argument("--peers", default="vips,magick")
    ap.add_argument("--work", default=None)
    args = ap.parse_args()
    args.peers = set(p for p in args.peers.split(",") if p)
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build = os.path.abspath(args.build)
    args.work = args.work or tempfile.mkdtemp(prefix="whole_report.")
    os.makedirs(args.work, exist_ok=True)
    commit = subprocess.run(["git", "-C", repo, "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip()
    print("Commit %s; %d CPUs; %s UTC; load average %.2f at the start." % (
        commit or "?", os.cpu_count(), time.strftime("%Y-%m-%d %H:%M", time.gmtime()),
        loadavg()[0]))
    print()
    bgr = cv2.imread(os.path.join(repo, "data", "coffee.png"), cv2.IMREAD_COLOR)
    for n in args.sizes:
        inp = os.path.join(args.work, "photo_%d.png" % n)
        cv2.imwrite(inp, tiled(bgr, n), [cv2.IMWRITE_PNG_COMPRESSION, 6])
        rounds = args.big_rounds if n >= 8192 else args.rounds
        times, seen = measure_size(args, build, inp, n, rounds)
        report_size(args, n, rounds, times, seen)
        os.remove(inp)


if __name__ == "__main__":
    main()
