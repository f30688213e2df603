#!/usr/bin/env python3
"""Peer comparison of the smoothing library and commands (run by
scripts/compare_peers, which installs the peers, builds the benchmarks and
sets one thread everywhere).

Measures, on planes and PNG files made from data/coffee.png tiled by
half-sample symmetric extension to 2048 x 2048:
  - in memory: this project's functions (Google Benchmark, medians of
    repetitions) against OpenCV, SciPy and the FFTW floor program;
  - whole command runs: the four smoothing commands against libvips and
    ImageMagick, beside the libpng floor (png_floor) plus the method's
    in-memory time, with the peak memory of each command.
Then, on a 4096 x 4096 float plane, one thread against all cores: this
project, OpenCV (GaussianBlur, filter2D) and libvips (gaussblur) with their
default threads and with one.
Prints Markdown tables of medians and ratios (this project / peer).
"""
import argparse
import json
import math
import os
import platform
import re
import statistics
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np
import scipy
import scipy.fft
import scipy.ndimage

N = 2048
SIGMAS = [1.0, 2.0, 5.0, 10.0]
GAMMAS = [0.0, 0.5, 1.0]
K = 3
WHOLE_SIGMAS = [2.0, 5.0]          # sampled kernel, DCT, DFT commands
WHOLE_LINDEBERG_SIGMAS = [1.0, 2.0]  # gamma 0.5: 28 and 100 steps
PI = 3.14159265359


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def fmt_num(x):
    return "%g" % x


# --- Planes and files --------------------------------------------------------

def mirror_index(n, n0):
    s = np.arange(n) % (2 * n0)
    return np.where(s >= n0, 2 * n0 - 1 - s, s)


def tiled(img, n):
    """Half-sample symmetric tiling of an image (rows, columns[, channels])."""
    yi = mirror_index(n, img.shape[0])
    xi = mirror_index(n, img.shape[1])
    return np.ascontiguousarray(img[yi][:, xi])


def grey_plane(bgr):
    """The library's grey plane: 0.299 R + 0.587 G + 0.114 B, divided by 255."""
    b, g, r = (bgr[..., i].astype(np.float64) for i in range(3))
    luma = (0.299 * r + 0.587 * g + 0.114 * b).astype(np.float32)
    return luma / np.float32(255.0)


# --- Timing ------------------------------------------------------------------

def median_time(make, x, runs, min_total=1.0, max_runs=40):
    """Median wall time of one call over at least `runs` calls after one
    warm-up, more (up to max_runs) while the calls add up to less than
    min_total s. make(x, out) gives the call; every call gets a fresh copy of
    the plane x and a fresh output, made before the clock starts, since where
    the pages land in the caches changes the time by up to a quarter."""
    times = []
    for i in range(max_runs + 1):
        if i > runs and sum(times) >= min_total:
            break
        fn = make(x.copy(), np.empty_like(x))
        t0 = time.perf_counter()
        fn()
        t = time.perf_counter() - t0
        if i > 0:
            times.append(t)
    return statistics.median(times)


def run_timed(cmd, env=None):
    """Runs cmd under /usr/bin/time -v; returns (wall seconds, peak RSS in kB)."""
    t0 = time.perf_counter()
    p = subprocess.run(["/usr/bin/time", "-v"] + cmd, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True, env=env)
    wall = time.perf_counter() - t0
    if p.returncode != 0:
        raise RuntimeError("command failed (%d): %s\n%s" % (p.returncode, " ".join(cmd),
                                                           p.stderr[-2000:]))
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", p.stderr)
    return wall, int(m.group(1)) if m else 0


def median_run(cmds, runs, slow=5.0):
    """Median wall time of a sequence of commands run back to back, and the
    largest peak RSS among them (kB). A first run warms the page cache and is
    not counted; a sequence slower than `slow` seconds counts it and runs at
    most three times in all."""
    walls, peak, warm = [], 0, True
    while len(walls) < runs + (1 if warm else 0):
        total = 0.0
        for cmd in cmds:
            wall, rss = run_timed(cmd)
            total += wall
            peak = max(peak, rss)
        walls.append(total)
        if len(walls) == 1 and total > slow:
            warm, runs = False, min(runs, 3)
    return statistics.median(walls[1:] if warm else walls), peak


# --- This project in memory (Google Benchmark) -------------------------------

class Bench:
    """This project's functions through bench_scalon: the median of the
    repetitions of one case, each case run when it is needed, so that it is
    measured close in time to the peers it is compared with."""

    def __init__(self, build, runs, out_json):
        self.exe = os.path.join(build, "bench", "bench_scalon")
        self.runs, self.out_json, self.context = runs, out_json, {}

    def median(self, name, env=None):
        filt = "^%s(/manual_time)?$" % name.replace(".", "\\.")
        cmd = [self.exe, "--benchmark_filter=" + filt,
               "--benchmark_repetitions=%d" % self.runs,
               "--benchmark_report_aggregates_only=true", "--benchmark_min_time=0.2",
               "--benchmark_out_format=json", "--benchmark_out=" + self.out_json]
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, env=env)
        with open(self.out_json) as f:
            data = json.load(f)
        self.context = data.get("context", {})
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
        for b in data["benchmarks"]:
            if "error_message" in b:
                raise RuntimeError("bench %s: %s" % (b["name"], b["error_message"]))
            # Medians of the repetitions; a single repetition has no aggregate.
            if b.get("aggregate_name", "median" if self.runs == 1 else None) == "median":
                return b["real_time"] * scale[b["time_unit"]]
        raise RuntimeError("bench: no case matches " + filt)


# --- Peers in memory ---------------------------------------------------------

def opencv_gauss(x, out, sigma):
    r = int(math.trunc(K * sigma))
    return lambda: cv2.GaussianBlur(x, (2 * r + 1, 2 * r + 1), sigmaX=sigma, dst=out,
                                    sigmaY=sigma, borderType=cv2.BORDER_REFLECT)


def scipy_gauss(x, out, sigma):
    r = int(math.trunc(K * sigma))
    return lambda: scipy.ndimage.gaussian_filter(x, sigma, output=out, mode="reflect",
                                                 truncate=r / sigma)


def scipy_dct_gauss(x, out, sigma):
    h, w = x.shape
    c = sigma * sigma * PI * PI * 0.5
    fy2 = (np.arange(h, dtype=np.float64) / h) ** 2
    fx2 = (np.arange(w, dtype=np.float64) / w) ** 2

    def run():
        coef = scipy.fft.dctn(x, type=2, workers=1)
        coef *= np.exp(-c * (fy2[:, None] + fx2[None, :]))  # one exp per coefficient
        return scipy.fft.idctn(coef, type=2, workers=1)
    return run


def scipy_dft_gauss(x, out, sigma):
    h, w = x.shape
    c = 2.0 * sigma * sigma * PI * PI
    fy2 = np.fft.fftfreq(h) ** 2
    fx2 = np.fft.rfftfreq(w) ** 2

    def run():
        spec = scipy.fft.rfft2(x, workers=1)
        spec *= np.exp(-c * (fy2[:, None] + fx2[None, :])).astype(np.float32)
        return scipy.fft.irfft2(spec, s=(h, w), workers=1)
    return run


def laplacian_kernel(gamma):
    """The blended Laplacian of one explicit step as a 3x3 kernel."""
    d = 0.5 * (1.0 - gamma)
    return np.array([[d, gamma, d],
                     [gamma, -4.0 * gamma - 4.0 * d, gamma],
                     [d, gamma, d]], dtype=np.float32)


def opencv_filter2d(x, out, gamma):
    kern = laplacian_kernel(gamma)
    return lambda: cv2.filter2D(x, cv2.CV_32F, kern, dst=out, borderType=cv2.BORDER_REFLECT)


def fftw_floor(build, kind, sigma, runs):
    p = subprocess.run([os.path.join(build, "bench", "fftw_floor"), kind, str(N), str(N),
                        fmt_num(sigma), str(max(runs, 5))],
                       check=True, capture_output=True, text=True)
    return float(re.search(r"median_s=([0-9.eE+-]+)", p.stdout).group(1))


def png_floor(build, inp, ref, out, repeats=1):
    """libpng's own decode of inp plus Adam7 encode of ref's levels, timed
    inside png_floor (its reading of ref is not counted)."""
    p = subprocess.run([os.path.join(build, "bench", "png_floor"), inp, ref, out,
                        str(repeats)], check=True, capture_output=True, text=True)
    return float(re.search(r"median_s=([0-9.eE+-]+)", p.stdout).group(1))


def command_and_floor(build, cmd, inp, out_png, floor_png, runs):
    """Runs the command and the libpng floor alternately, so that a change of
    the machine's load falls on both: median wall time and peak RSS (kB) of
    the command, median floor time."""
    run_timed(cmd)  # writes out_png, the floor's reference, and warms the cache
    walls, floors, peak = [], [], 0
    for _ in range(runs):
        wall, rss = run_timed(cmd)
        walls.append(wall)
        peak = max(peak, rss)
        floors.append(png_floor(build, inp, out_png, floor_png))
    return statistics.median(walls), peak, statistics.median(floors)


# --- Tables ------------------------------------------------------------------

def ms(t):
    return "%.2f" % (t * 1e3) if t < 0.1 else "%.1f" % (t * 1e3)


def table(head, rows):
    lines = ["| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|"]
    lines += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return "\n".join(lines)


# --- All cores ---------------------------------------------------------------

N_ALL = 4096
# The variables that scripts/compare_peers sets for one thread everywhere.
ONE_THREAD_VARS = ["OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                   "VIPS_CONCURRENCY", "MAGICK_THREAD_LIMIT"]


def env_threads(one):
    """The environment for one thread everywhere, or for each library's own
    default (every core)."""
    env = {k: v for k, v in os.environ.items() if k not in ONE_THREAD_VARS}
    if one:
        env.update({k: "1" for k in ONE_THREAD_VARS})
    return env


def vips_time(cmd, runs, one):
    """Median wall time of a vips command on files in the native format."""
    env = env_threads(one)
    walls = []
    subprocess.run(cmd, check=True, env=env, stdout=subprocess.DEVNULL)
    for _ in range(runs):
        t0 = time.perf_counter()
        subprocess.run(cmd, check=True, env=env, stdout=subprocess.DEVNULL)
        walls.append(time.perf_counter() - t0)
    return statistics.median(walls)


def all_cores(repo, bench, work, runs):
    """Rows of the all-cores table on a 4096^2 float plane."""
    bgr = cv2.imread(os.path.join(repo, "data", "coffee.png"), cv2.IMREAD_COLOR)
    x = tiled(grey_plane(bgr), N_ALL)
    tif = os.path.join(work, "plane_%d.tif" % N_ALL)
    vin = os.path.join(work, "plane_%d.v" % N_ALL)
    vout = os.path.join(work, "out_%d.v" % N_ALL)
    cv2.imwrite(tif, x)
    subprocess.run(["vips", "copy", tif, vin], check=True)
    ncpu = cv2.getNumberOfCPUs()
    # What vips spends reading and writing the plane, so that its blur can be
    # told apart from its file handling.
    vcopy = {one: vips_time(["vips", "copy", vin, vout], runs, one) for one in (True, False)}

    def cv(fn, threads):
        cv2.setNumThreads(threads)
        try:
            return median_time(fn, x, runs)
        finally:
            cv2.setNumThreads(1)

    rows = []
    for s in SIGMAS:
        r = int(math.trunc(K * s))
        key = "large/sampled_kernel/%d/sigma:%s/k:%d" % (N_ALL, fmt_num(s), K)
        log("all cores: sigma %s" % fmt_num(s))
        ours1 = bench.median(key, env_threads(True))
        oursn = bench.median(key, env_threads(False))
        bind = lambda xa, oa: opencv_gauss(xa, oa, s)
        cv1, cvn = cv(bind, 1), cv(bind, ncpu)
        vcmd = ["vips", "gaussblur", vin, vout, fmt_num(s), "--min-ampl", "0.0111",
                "--precision", "float"]
        v1, vn = vips_time(vcmd, runs, True), vips_time(vcmd, runs, False)
        rows.append(["sampled_kernel sigma %s k %d" % (fmt_num(s), K), ms(ours1), ms(oursn),
                     "GaussianBlur %dx%d" % (2 * r + 1, 2 * r + 1), ms(cv1), ms(cvn),
                     "%s (%s)" % (ms(v1), ms(v1 - vcopy[True])),
                     "%s (%s)" % (ms(vn), ms(vn - vcopy[False])),
                     "%.2f" % (oursn / cvn), "%.2f" % (oursn / max(vn - vcopy[False], 1e-9))])
    g = 0.5
    ours1 = bench.median("large/lindeberg_step/%d/gamma:%s" % (N_ALL, fmt_num(g)), env_threads(True))
    oursn = bench.median("large/lindeberg_step/%d/gamma:%s" % (N_ALL, fmt_num(g)), env_threads(False))
    f1 = cv(lambda xa, oa: opencv_filter2d(xa, oa, g), 1)
    fn = cv(lambda xa, oa: opencv_filter2d(xa, oa, g), ncpu)
    rows.append(["lindeberg one step gamma 0.5", ms(ours1), ms(oursn), "filter2D 3x3", ms(f1),
                 ms(fn), "", "", "%.2f" % (oursn / fn), ""])
    return rows, vcopy, ncpu


def print_all_cores(rows, vcopy, ncpu, runs):
    print("## In memory, one thread and all cores: %dx%d float plane, medians of %d or more "
          "runs" % (N_ALL, N_ALL, runs))
    print()
    print("All cores: each library with its default threads (%d CPUs here); this project "
          "with OMP_NUM_THREADS unset. libvips: `vips gaussblur --precision float` from and "
          "to its native format, in brackets less `vips copy` of the same files (%s ms on "
          "one thread, %s ms on all cores). Ratios: this project on all cores / the peer "
          "on all cores." % (ncpu, ms(vcopy[True]), ms(vcopy[False])))
    print()
    print(table(["this project", "1 thread ms", "all cores ms", "OpenCV", "1 thread ms",
                 "all cores ms", "libvips 1 thread ms (blur)", "libvips all cores ms (blur)",
                 "ratio OpenCV", "ratio libvips blur"], rows))
    print()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repo", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--work", required=True, help="folder for the files of the runs")
    ap.add_argument("--all-cores-only", action="store_true",
                    help="measure only the one-thread against all-cores table")
    args = ap.parse_args()
    cv2.setNumThreads(1)
    runs, build, work = args.runs, args.build, args.work

    # Inputs: the grey plane of the photo and an RGB PNG, both 2048^2.
    bgr = cv2.imread(os.path.join(args.repo, "data", "coffee.png"), cv2.IMREAD_COLOR)
    x = tiled(grey_plane(bgr), N)
    rgb_png = os.path.join(work, "photo_%d.png" % N)
    cv2.imwrite(rgb_png, tiled(bgr, N), [cv2.IMWRITE_PNG_COMPRESSION, 6])
    tiny_png = os.path.join(work, "tiny.png")
    cv2.imwrite(tiny_png, bgr[:8, :8])

    bench = Bench(build, runs, os.path.join(work, "bench.json"))
    if args.all_cores_only:
        print_all_cores(*all_cores(args.repo, bench, work, runs), runs)
        return
    log("in memory")
    rows = []

    def row(what, t_ours, peer_name, t_peer):
        rows.append([what, ms(t_ours), peer_name, ms(t_peer), "%.2f" % (t_ours / t_peer)])

    # Each of this project's cases is measured right before its peers.
    ours = {}
    for s in SIGMAS:
        r = int(math.trunc(K * s))
        key = "sampled_kernel/%d/sigma:%s/k:%d" % (N, fmt_num(s), K)
        ours[key] = t = bench.median(key)
        bind = lambda f: (lambda xa, oa: f(xa, oa, s))
        row("sampled_kernel sigma %s k %d" % (fmt_num(s), K), t,
            "OpenCV GaussianBlur %dx%d" % (2 * r + 1, 2 * r + 1),
            median_time(bind(opencv_gauss), x, runs))
        row("sampled_kernel sigma %s k %d" % (fmt_num(s), K), t,
            "SciPy gaussian_filter", median_time(bind(scipy_gauss), x, runs))
    for s in SIGMAS:
        key = "dct/%d/sigma:%s" % (N, fmt_num(s))
        ours[key] = t = bench.median(key)
        row("dct sigma %s" % fmt_num(s), t, "FFTW floor (REDFT10/01 + exp)",
            fftw_floor(build, "dct", s, runs))
        row("dct sigma %s" % fmt_num(s), t, "SciPy dctn/idctn",
            median_time(lambda xa, oa: scipy_dct_gauss(xa, oa, s), x, runs))
    for s in SIGMAS:
        key = "dft/%d/sigma:%s" % (N, fmt_num(s))
        ours[key] = t = bench.median(key)
        row("dft sigma %s" % fmt_num(s), t, "FFTW floor (r2c/c2r + exp)",
            fftw_floor(build, "dft", s, runs))
        row("dft sigma %s" % fmt_num(s), t, "SciPy rfft2/irfft2",
            median_time(lambda xa, oa: scipy_dft_gauss(xa, oa, s), x, runs))
    for g in GAMMAS:
        t = bench.median("lindeberg_step/%d/gamma:%s" % (N, fmt_num(g)))
        row("lindeberg one step gamma %s" % fmt_num(g), t, "OpenCV filter2D 3x3",
            median_time(lambda xa, oa: opencv_filter2d(xa, oa, g), x, runs))

    # Whole command runs on the RGB PNG.
    log("whole runs")
    prog = lambda name: os.path.join(build, name)
    cases = []
    for s in WHOLE_SIGMAS:
        a = fmt_num(s)
        cases.append(("scalon_sampled_kernel", s, [a, str(K)],
                      "sampled_kernel/%d/sigma:%s/k:%d" % (N, a, K)))
        cases.append(("scalon_dct", s, [a], "dct/%d/sigma:%s" % (N, a)))
        cases.append(("scalon_dft", s, [a], "dft/%d/sigma:%s" % (N, a)))
    for s in WHOLE_LINDEBERG_SIGMAS:
        a = fmt_num(s)
        cases.append(("scalon_lindeberg", s, [a, "0.5"],
                      "large/lindeberg_run/%d/sigma:%s/gamma:0.5" % (N, a)))

    def command(name, argv_mid, out_png, inp=rgb_png):
        return [prog(name), inp] + argv_mid + [out_png]

    peers_whole = {}
    grey_v = os.path.join(work, "grey.v")
    for s in sorted(set(WHOLE_SIGMAS + WHOLE_LINDEBERG_SIGMAS)):
        r = int(math.trunc(K * s))
        vout = os.path.join(work, "vips_%s.png" % fmt_num(s))
        peers_whole["vips", s] = median_run(
            [["vips", "colourspace", rgb_png, grey_v, "b-w"],
             ["vips", "gaussblur", grey_v, vout + "[interlace]", fmt_num(s),
              "--min-ampl", "0.0111", "--precision", "float"]], runs)
        mout = os.path.join(work, "magick_%s.png" % fmt_num(s))
        peers_whole["magick", s] = median_run(
            [["/usr/bin/convert", rgb_png, "-colorspace", "Gray", "-gaussian-blur",
              "%dx%s" % (r, fmt_num(s)), "-interlace", "PNG", mout]], runs)

    npx = N * N
    in_channels = 3
    # Decoder buffers of the read path: libpng's 8-bit rows and the planar
    # float RGB array they are converted into.
    decoder = npx * in_channels + npx * 3 * 4
    planes = {  # the planes each method needs: input, output and its scratch
        "scalon_dct": npx * 4 * 4,
        "scalon_dft": npx * 4 * 2 + 2 * 8 * N * (N // 2 + 1),
        "scalon_sampled_kernel": npx * 4 * 3,
        "scalon_lindeberg": npx * 4 * 3 + 4 * (N + 100) * (N + 100),
    }
    baseline = {}
    whole_rows, mem_rows = [], []
    for name, s, mid, key in cases:
        out_png = os.path.join(work, "%s_%s.png" % (name, fmt_num(s)))
        if name not in baseline:
            baseline[name] = run_timed(command(name, mid, os.path.join(work, "tiny_out.png"),
                                               inp=tiny_png))[1]
        wall, peak, floor_png = command_and_floor(build, command(name, mid, out_png), rgb_png,
                                                  out_png, os.path.join(work, "floor.png"), runs)
        t_mem = bench.median(key)  # again, close in time to the whole runs
        floor = floor_png + t_mem
        ratio = wall / floor
        what = "%s %s" % (name, " ".join(mid))
        vt, vpeak = peers_whole["vips", s]
        mt, mpeak = peers_whole["magick", s]
        whole_rows.append([what, ms(wall), "%s + %s" % (ms(floor_png), ms(t_mem)), ms(floor),
                           "%.2f" % ratio,
                           "%s (%.2f)" % (ms(vt), wall / vt), "%s (%.2f)" % (ms(mt), wall / mt)])
        budget = 1.1 * (baseline[name] * 1024 + planes[name] + decoder)
        mem_rows.append([what, "%.1f" % (peak / 1024), "%.1f" % (baseline[name] / 1024),
                         "%.1f" % (planes[name] / 2**20), "%.1f" % (decoder / 2**20),
                         "%.1f" % (budget / 2**20),
                         "%.1f" % (vpeak / 1024), "%.1f" % (mpeak / 1024)])

    floor_peak = run_timed([os.path.join(build, "bench", "png_floor"), rgb_png,
                            out_png, os.path.join(work, "floor.png"), "1"])[1]

    # Report.
    print("## In memory: %dx%d float plane, one thread, medians of %d or more runs" % (N, N, runs))
    print()
    print("Ratio = this project's time / the peer's time (below 1: this project is faster).")
    print()
    print(table(["this project", "ms", "peer", "peer ms", "ratio"], rows))
    print()
    print("## Whole runs: %dx%d RGB PNG in, 8-bit grey Adam7 PNG out" % (N, N))
    print()
    print("Floor = libpng alone decoding the input and encoding the same output at default "
          "settings (png_floor) + the method's in-memory time. Peers: `vips colourspace b-w` + "
          "`vips gaussblur --precision float` (radius 3 sigma), ImageMagick `convert "
          "-colorspace Gray -gaussian-blur 3sigma x sigma -interlace PNG`; in brackets this "
          "project's time / theirs.")
    print()
    print(table(["command", "ms", "floor: libpng + in-memory ms", "floor ms", "ratio",
                 "libvips ms (ratio)", "ImageMagick ms (ratio)"], whole_rows))
    print()
    print("## Peak memory (MiB, maximum resident set size from /usr/bin/time -v)")
    print()
    print("Budget = 1.1 x (the command's own footprint on an 8x8 image + the planes the "
          "method needs (input, output, scratch) + the decoder's buffers (libpng's rows and "
          "the float RGB array)). libpng floor program alone: %.1f MiB." % (floor_peak / 1024))
    print()
    print(table(["command", "peak", "8x8 run", "method planes", "decoder buffers", "budget",
                 "libvips", "ImageMagick"], mem_rows))
    print()
    print("Peers: OpenCV %s, SciPy %s, NumPy %s, %s, %s; Python %s. Benchmark library "
          "build: %s." % (cv2.__version__, scipy.__version__, np.__version__,
                          subprocess.run(["vips", "--version"], capture_output=True,
                                         text=True).stdout.strip(),
                          subprocess.run(["/usr/bin/convert", "-version"], capture_output=True,
                                         text=True).stdout.splitlines()[0]
                          .replace("Version: ", "").split(" https")[0],
                          platform.python_version(),
                          bench.context.get("library_build_type", "?")))
    print()
    print_all_cores(*all_cores(args.repo, bench, work, runs), runs)


if __name__ == "__main__":
    main()
