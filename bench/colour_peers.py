#!/usr/bin/python3
"""A colour photograph smoothed whole (read, smooth, write) by `scalon smooth`
against libvips and ImageMagick, and three channels in one call against
three grey calls, in the command and in the Python package.

Usage:
    bench/colour_peers.py BUILD [--size 4096] [--sigma 2] [--rounds 5]
                          [--pin 0-3] [--work DIR] [--only whole,command,python]

BUILD is a build folder with the `scalon` command and, for the Python
table, the binding (BUILD/python, -DSCALON_BUILD_PYTHON=ON). The peers come
from Debian: `scripts/setup libvips-tools imagemagick` (ImageMagick is
called as /usr/bin/convert, Debian's own binary).

The input: data/coffee.png (600 x 400) enlarged with OpenCV's Lanczos
filter to cover SIZE x SIZE and cut to its centre, an 8-bit RGB PNG written
by OpenCV at level 6, and its three channels as 8-bit grey PNGs.

Every figure is a median of interleaved rounds: each round runs every case
once, the order rotating from round to round, so that a change of the
shared machine's load falls on all of them alike. "all cores" is each
program's default threads; "4 pinned" runs it under `taskset -c PIN`
(scalon reads its affinity; VIPS_CONCURRENCY and MAGICK_THREAD_LIMIT are set
to the pinned count). The load average (1 minute) and the kernel's runnable
count are printed with every table, the lowest and highest seen across its
rounds.

Tables:
  whole    the four methods, colour in and colour out (8-bit), against
           `vips gaussblur` (its default, and --precision float
           --min-ampl 0.01, the same radius as k = 3) and
           `convert -gaussian-blur 3σxσ`; the output sizes besides, since
           each program writes PNG at its own settings;
  command  `scalon smooth M rgb.png -o …` against three calls on the grey
           files (their times added) and against one call with the three
           grey files (-d, a batch); each output channel is checked equal to
           its grey output first;
  python   `scalon.M(rgb, σ, channel_axis=-1, out=…)` against three calls on
           the three contiguous grey planes, the same bits checked first.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np

METHODS = ["dct", "dft", "sampled-kernel", "lindeberg"]


def loadavg():
    """(1-minute load average, runnable count) from /proc/loadavg."""
    with open("/proc/loadavg") as f:
        parts = f.read().split()
    return float(parts[0]), int(parts[3].split("/")[0])


class Load:
    def __init__(self):
        self.seen = []

    def sample(self):
        self.seen.append(loadavg())

    def __str__(self):
        la = [s[0] for s in self.seen]
        rn = [s[1] for s in self.seen]
        return "load average %.2f–%.2f, runnable %d–%d (%d samples)" % (
            min(la), max(la), min(rn), max(rn), len(la))


def make_inputs(repo, work, size):
    bgr = cv2.imread(os.path.join(repo, "data", "coffee.png"), cv2.IMREAD_COLOR)
    h, w = bgr.shape[:2]
    scale = size / min(h, w)
    big = cv2.resize(bgr, (max(size, round(w * scale)), max(size, round(h * scale))),
                     interpolation=cv2.INTER_LANCZOS4)
    y0, x0 = (big.shape[0] - size) // 2, (big.shape[1] - size) // 2
    big = np.ascontiguousarray(big[y0:y0 + size, x0:x0 + size])
    paths = {"rgb": os.path.join(work, "photo.png")}
    cv2.imwrite(paths["rgb"], big, [cv2.IMWRITE_PNG_COMPRESSION, 6])
    for name, c in (("r", 2), ("g", 1), ("b", 0)):
        paths[name] = os.path.join(work, "photo_%s.png" % name)
        cv2.imwrite(paths[name], np.ascontiguousarray(big[:, :, c]),
                    [cv2.IMWRITE_PNG_COMPRESSION, 6])
    return paths


def method_args(method, sigma):
    a = ["--sigma", repr(sigma)]
    if method == "sampled-kernel":
        a += ["--k", "3"]
    if method == "lindeberg":
        a += ["--gamma", "0.5"]
    return a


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


def configs(npin):
    """(tag, pinned CPUs or 0, SCALON_NUM_THREADS or None): the default
    threads on all cores and on the pinned ones, and the pinned ones with
    scalon told their count (its default counts the whole machine's
    runnable threads against the pinned CPUs)."""
    return [("all", 0, None), ("pin", npin, None), ("pinT", npin, npin)]


def wall(cmd, env):
    t0 = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, env=env)
    return time.perf_counter() - t0


def interleaved(cases, rounds, load):
    """cases: name -> callable giving seconds. One warm-up of each, then
    `rounds` rounds in rotating order; returns name -> list of times."""
    names = list(cases)
    for n in names:
        cases[n]()
    times = {n: [] for n in names}
    load.sample()
    for r in range(rounds):
        k = r % len(names)
        for n in names[k:] + names[:k]:
            times[n].append(cases[n]())
        load.sample()
    return times


def med(v):
    return statistics.median(v)


def spread(v):
    return "%.2f–%.2f" % (min(v), max(v))


def read_rgb(path):
    """An 8-bit PNG as an (H, W, 3) RGB array, or (H, W) grey."""
    a = cv2.imread(path, cv2.IMREAD_UNCHANGED)
    return a[:, :, ::-1] if a.ndim == 3 else a


def whole_table(args, scalon, paths, pin, npin):
    work = args.work
    inp = paths["rgb"]
    s = args.sigma
    radius = int(3 * s)
    cases, labels = {}, {}
    outs = {}
    for tag, pinned, threads in configs(npin):
        env = environment(pinned, threads)
        pre = ["taskset", "-c", pin] if pinned else []
        for m in METHODS:
            out = os.path.join(work, "whole_%s_%s.png" % (m, tag))
            cmd = pre + [scalon, "smooth", m, inp, "-o", out, "-q"] + method_args(m, s)
            cases[(m, tag)] = (lambda c=cmd, e=env: wall(c, e))
            outs[(m, tag)] = out
            labels[m] = "`scalon smooth %s` σ %g%s" % (
                m, s, {"sampled-kernel": " k 3", "lindeberg": " γ 0.5"}.get(m, ""))
        if threads:
            continue
        peers = [
            ("vips", ["vips", "gaussblur", inp, None, repr(s)],
             "`vips gaussblur` σ %g (its default: integer, min-ampl 0.2)" % s),
            ("vips-float", ["vips", "gaussblur", inp, None, repr(s), "--precision", "float",
                            "--min-ampl", "0.01"],
             "`vips gaussblur --precision float --min-ampl 0.01` σ %g" % s),
            ("magick", ["/usr/bin/convert", inp, "-gaussian-blur", "%dx%g" % (radius, s), None],
             "`convert -gaussian-blur %dx%g`" % (radius, s)),
        ]
        for key, cmd, label in peers:
            out = os.path.join(work, "whole_%s_%s.png" % (key, tag))
            cmd = pre + [out if c is None else c for c in cmd]
            cases[(key, tag)] = (lambda c=cmd, e=env: wall(c, e))
            outs[(key, tag)] = out
            labels[key] = label
    load = Load()
    times = interleaved(cases, args.rounds, load)

    ref = read_rgb(outs[("sampled-kernel", "all")]).astype(np.int32)
    print("### Whole job: %d² RGB PNG in, 8-bit RGB PNG out, σ %g" % (args.size, s))
    print()
    print("Medians of %d interleaved rounds (s; lowest–highest in brackets); %s." % (
        args.rounds, load))
    print("`4 pinned`: every program under `taskset -c %s`; `4 pinned, T=4`: scalon also "
          "with SCALON_NUM_THREADS=%d. Difference: mean and largest absolute level "
          "difference from the sampled kernel's output. Ratio: scalon's time over the "
          "peer's (below 1: scalon is faster)." % (pin, npin))
    print()
    print("| program | all cores (s) | 4 pinned (s) | 4 pinned, T=4 (s) | output MiB "
          "| mean / max diff |")
    print("|---|---|---|---|---|---|")
    keys = METHODS + ["vips", "vips-float", "magick"]
    for key in keys:
        a, p = times[(key, "all")], times[(key, "pin")]
        t = times.get((key, "pinT"))
        o = read_rgb(outs[(key, "all")]).astype(np.int32)
        d = np.abs(o - ref)
        print("| %s | %.3f (%s) | %.3f (%s) | %s | %.1f | %.3f / %d |" % (
            labels[key], med(a), spread(a), med(p), spread(p),
            "%.3f (%s)" % (med(t), spread(t)) if t else "",
            os.path.getsize(outs[(key, "all")]) / 2**20, d.mean(), d.max()))
    print()
    print("| method | / vips default, all | / vips float, all | / convert, all "
          "| / vips float, pinned | / convert, pinned | / vips float, pinned T=4 "
          "| / convert, pinned T=4 |")
    print("|---|---|---|---|---|---|---|---|")
    for m in METHODS:
        row = []
        for tag, peers in (("all", ("vips", "vips-float", "magick")),
                           ("pin", ("vips-float", "magick")),
                           ("pinT", ("vips-float", "magick"))):
            peer_tag = "pin" if tag == "pinT" else tag
            for peer in peers:
                row.append("%.2f×" % (med(times[(m, tag)]) / med(times[(peer, peer_tag)])))
        print("| %s | %s |" % (m, " | ".join(row)))
    print(flush=True)


def command_table(args, scalon, paths, pin, npin):
    work = args.work
    s = args.sigma
    cases = {}
    for tag, pinned, threads in configs(npin):
        env = environment(pinned, threads)
        pre = ["taskset", "-c", pin] if pinned else []
        for m in METHODS:
            ma = method_args(m, s)
            rgb_out = os.path.join(work, "cmd_%s_%s_rgb.png" % (m, tag))
            colour = pre + [scalon, "smooth", m, paths["rgb"], "-o", rgb_out, "-q"] + ma
            greys = [pre + [scalon, "smooth", m, paths[c], "-o",
                            os.path.join(work, "cmd_%s_%s_%s.png" % (m, tag, c)), "-q"] + ma
                     for c in "rgb"]
            bdir = os.path.join(work, "batch_%s_%s" % (m, tag))
            os.makedirs(bdir, exist_ok=True)
            batch = pre + [scalon, "smooth", m, paths["r"], paths["g"], paths["b"], "-d", bdir,
                           "-q"] + ma
            cases[(m, tag, "colour")] = (lambda c=colour, e=env: wall(c, e))
            cases[(m, tag, "three")] = (lambda g=greys, e=env: sum(wall(c, e) for c in g))
            cases[(m, tag, "batch")] = (lambda c=batch, e=env: wall(c, e))
    # The work is the same: each channel of the colour output is its grey output.
    for m in METHODS:
        cases[(m, "all", "colour")]()
        cases[(m, "all", "three")]()
        col = read_rgb(os.path.join(work, "cmd_%s_all_rgb.png" % m))
        for i, c in enumerate("rgb"):
            g = read_rgb(os.path.join(work, "cmd_%s_all_%s.png" % (m, c)))
            if not np.array_equal(col[:, :, i], g):
                sys.exit("colour_peers: %s channel %s differs from its grey run" % (m, c))
    load = Load()
    times = interleaved(cases, args.rounds, load)
    print("### The command: one RGB file against three grey files, %d², σ %g" % (args.size, s))
    print()
    print("Medians of %d interleaved rounds (s); %s. `three calls`: `scalon smooth` run "
          "once on each grey file, the three times added; `batch`: one `scalon smooth … "
          "-d DIR` with the three grey files. Each channel of the colour output equals its "
          "grey output (checked). Ratio: colour / three calls (at most 1: the colour call "
          "is not slower)." % (args.rounds, load))
    print()
    print("| method | cores | colour (s) | three calls (s) | batch of three (s) "
          "| colour / three calls | colour / batch |")
    print("|---|---|---|---|---|---|---|")
    for m in METHODS:
        for tag, name in (("all", "all"), ("pin", "4 pinned"), ("pinT", "4 pinned, T=4")):
            c, t, b = (med(times[(m, tag, x)]) for x in ("colour", "three", "batch"))
            print("| %s | %s | %.3f | %.3f | %.3f | %.2f | %.2f |" % (m, name, c, t, b, c / t,
                                                                     c / b))
    print(flush=True)


def python_table(args, build, paths, pin_cpus):
    sys.path.insert(0, os.path.join(build, "python"))
    import scalon  # noqa: E402

    fns = {
        "dct": scalon.dct,
        "dft": scalon.dft,
        "sampled-kernel": scalon.sampled_kernel,
        "lindeberg": scalon.lindeberg,
    }
    s = args.sigma
    rgb = (read_rgb(paths["rgb"]).astype(np.float32) / np.float32(255))
    rgb = np.ascontiguousarray(rgb)
    planes = [np.ascontiguousarray(rgb[:, :, c]) for c in range(3)]
    colour = np.empty_like(rgb)
    greys = [np.empty_like(p) for p in planes]

    def timed(f):
        t0 = time.perf_counter()
        f()
        return time.perf_counter() - t0

    all_cpus = os.sched_getaffinity(0)
    rows = []
    load = Load()
    for tag, cpus, nt in (("all", all_cpus, 0), ("4 pinned", pin_cpus, 0),
                          ("4 pinned, threads=%d" % len(pin_cpus), pin_cpus, len(pin_cpus))):
        os.sched_setaffinity(0, cpus)
        try:
            cases = {}
            for m, fn in fns.items():
                cases[(m, "colour")] = (lambda fn=fn, nt=nt: timed(
                    lambda: fn(rgb, s, channel_axis=-1, out=colour, threads=nt)))
                cases[(m, "three")] = (lambda fn=fn, nt=nt: timed(
                    lambda: [fn(p, s, out=o, threads=nt) for p, o in zip(planes, greys)]))
                cases[(m, "views")] = (lambda fn=fn, nt=nt: timed(
                    lambda: [fn(rgb[:, :, c], s, out=o, threads=nt)
                             for c, o in zip(range(3), greys)]))
            for m, fn in fns.items():
                fn(rgb, s, channel_axis=-1, out=colour, threads=nt)
                for p, o in zip(planes, greys):
                    fn(p, s, out=o, threads=nt)
                for c in range(3):
                    if not np.array_equal(colour[:, :, c].view(np.uint32),
                                          greys[c].view(np.uint32)):
                        sys.exit("colour_peers: scalon.%s channel %d differs" % (m, c))
            times = interleaved(cases, args.rounds, load)
        finally:
            os.sched_setaffinity(0, all_cpus)
        for m in fns:
            rows.append((m, tag, med(times[(m, "colour")]), med(times[(m, "three")]),
                         med(times[(m, "views")])))
    print("### Python: channel_axis=-1 against three grey calls, %d² float32, σ %g" % (
        args.size, s))
    print()
    print("Medians of %d interleaved rounds (ms), in memory, default threads, out= given; "
          "`4 pinned`: the process's affinity set to 4 CPUs; %s. The same bits checked "
          "first. Ratio: colour / three (at most 1: the colour call is not slower); `three grey "
          "calls` take three contiguous planes, `rgb[:, :, c]` the strided channels of the "
          "colour array (the package copies each into a plane)." % (
              args.rounds, load))
    print()
    print("| method | cores | channel_axis=-1 (ms) | three grey calls (ms) | ratio "
          "| three calls on rgb[:, :, c] (ms) | ratio |")
    print("|---|---|---|---|---|---|---|")
    for m, tag, c, t, v in rows:
        print("| %s | %s | %.1f | %.1f | %.2f | %.1f | %.2f |" % (
            m, tag, c * 1e3, t * 1e3, c / t, v * 1e3, c / v))
    print(flush=True)


def cpu_list(spec):
    cpus = set()
    for part in spec.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build")
    ap.add_argument("--size", type=int, default=4096)
    ap.add_argument("--sigma", type=float, default=2.0)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--pin", default="0-3")
    ap.add_argument("--work", default=None)
    ap.add_argument("--only", default="whole,command,python")
    args = ap.parse_args()
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build = os.path.abspath(args.build)
    scalon = os.path.join(build, "scalon")
    args.work = args.work or tempfile.mkdtemp(prefix="colour_peers.")
    os.makedirs(args.work, exist_ok=True)
    pin_cpus = cpu_list(args.pin)
    only = set(args.only.split(","))

    cpu = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    commit = subprocess.run(["git", "-C", repo, "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip()
    vips = subprocess.run(["vips", "--version"], capture_output=True, text=True).stdout.strip()
    magick = subprocess.run(["/usr/bin/convert", "-version"], capture_output=True,
                            text=True).stdout.splitlines()[0]
    print("Machine: %s, %d CPUs; commit %s; %s; %s; %s UTC; %s." % (
        cpu, os.cpu_count(), commit or "?", vips, magick.replace("Version: ", ""),
        time.strftime("%Y-%m-%d %H:%M", time.gmtime()), "load average %.2f" % loadavg()[0]))
    print()
    paths = make_inputs(repo, args.work, args.size)
    if "whole" in only:
        whole_table(args, scalon, paths, args.pin, len(pin_cpus))
    if "command" in only:
        command_table(args, scalon, paths, args.pin, len(pin_cpus))
    if "python" in only:
        python_table(args, build, paths, pin_cpus)


if __name__ == "__main__":
    main()
