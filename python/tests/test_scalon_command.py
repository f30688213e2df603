"""The scalon command: with --grey its png8 files are the eight programs'
files, its float outputs the library's bits, its 16-bit PNG levels follow
the rounding rule, the grey plane of 16-bit PNG inputs is read at full
precision (checked against OpenCV's decoder), a batch survives a bad file,
outputs are compared by the files they are, and semigroup gives the
demonstrations' numbers. Colour, depths, stacks and kinds of file:
test_scalon_channels.py."""

import json
import os
import pty
import subprocess

import numpy as np
import pytest

import scalon
from conftest import PNGSUITE, assert_same_bits, random_image

cv2 = pytest.importorskip("cv2")
tifffile = pytest.importorskip("tifffile")

# (method, program suffix, extra option, extra program argument, Python call)
METHODS = [
    ("dct", "dct", [], [], lambda a, s: scalon.dct(a, s)),
    ("dft", "dft", [], [], lambda a, s: scalon.dft(a, s)),
    ("sampled-kernel", "sampled_kernel", ["--k", "4"], [4],
     lambda a, s: scalon.sampled_kernel(a, s, 4)),
    ("lindeberg", "lindeberg", ["--gamma", "0.25"], [0.25],
     lambda a, s: scalon.lindeberg(a, s, 0.25)),
]
IDS = [m[0] for m in METHODS]


@pytest.fixture(scope="session")
def run_scalon(bin_dir):
    def run(*args, cwd=None):
        return subprocess.run([str(bin_dir / "scalon"), *map(str, args)], capture_output=True,
                              cwd=cwd, timeout=120)

    return run


def copy_inputs(tmp_path, coffee, names):
    folder = tmp_path / "in"
    folder.mkdir()
    paths = []
    for name in names:
        src = coffee if name == "coffee.png" else PNGSUITE / name
        (folder / name).write_bytes(src.read_bytes())
        paths.append(folder / name)
    return paths


@pytest.mark.parametrize("method,prog,opt,arg,fn", METHODS, ids=IDS)
def test_png8_files_are_the_programs_files(run_scalon, run_program, tmp_path, coffee, method,
                                           prog, opt, arg, fn):
    inputs = copy_inputs(tmp_path, coffee, ["coffee.png", "basn6a08.png", "basn3p04.png",
                                            "basn0g16.png"])
    out = tmp_path / "out"
    out.mkdir()
    # A batch (files spread over workers) and one file with -o, each read
    # as the eight programs' grey plane.
    r = run_scalon("smooth", method, *inputs, "-d", out, "--sigma", 1.3, *opt, "--grey")
    assert r.returncode == 0, r.stderr
    r = run_scalon("smooth", method, inputs[0], "-o", tmp_path / "one.png", "--sigma", 1.3, *opt,
                   "--threads", 3, "--grey")
    assert r.returncode == 0 and r.stderr == b"", r.stderr
    for path in inputs:
        want = tmp_path / f"want_{path.stem}.png"
        p = run_program(f"scalon_{prog}", path, 1.3, *arg, want)
        assert p.returncode == 0, p.stderr
        if path.name == "basn0g16.png":
            # Read at 16 bits by scalon (and written so), at 8 by the
            # programs: other files.
            assert (out / "basn0g16.png").read_bytes() != want.read_bytes()
            continue
        assert (out / path.name).read_bytes() == want.read_bytes(), path.name
    assert (tmp_path / "one.png").read_bytes() == (out / "coffee.png").read_bytes()


@pytest.mark.parametrize("method,prog,opt,arg,fn", METHODS, ids=IDS)
def test_float_outputs_are_the_library_bits(run_scalon, tmp_path, coffee, method, prog, opt,
                                            arg, fn):
    r = run_scalon("smooth", method, coffee, "-o", tmp_path / "c.tif", "--sigma", 2.1, *opt,
                   "--threads", 2, "--grey", "--depth", "float")
    assert r.returncode == 0, r.stderr
    r = run_scalon("smooth", method, coffee, "-o", tmp_path / "c.npy", "--sigma", 2.1, *opt,
                   "--threads", 1, "--grey", "--depth", "float")
    assert r.returncode == 0, r.stderr
    want = fn(scalon.read_png(coffee), 2.1)  # the library's default threads
    got_tiff = tifffile.imread(tmp_path / "c.tif")
    assert got_tiff.dtype == np.float32
    assert_same_bits(got_tiff, want)
    got_npy = np.load(tmp_path / "c.npy")
    assert got_npy.dtype == np.float32
    assert_same_bits(got_npy, want)
    # A float input is smoothed as it is: the plane of a TIFF file and of an
    # .npy file give the same bits as the call on the array.
    plane = np.random.default_rng(7).random((37, 53), dtype=np.float32) * 3 - 1
    tifffile.imwrite(tmp_path / "f.tif", plane)
    np.save(tmp_path / "f.npy", plane)
    for src in ("f.tif", "f.npy"):
        r = run_scalon("smooth", method, tmp_path / src, "-o", tmp_path / f"o_{src}.npy",
                       "--sigma", 1.7, *opt)
        assert r.returncode == 0, r.stderr
        assert_same_bits(np.load(tmp_path / f"o_{src}.npy"), fn(plane, 1.7))


def luma16(image):
    """Grey plane of a 16-bit image read by OpenCV (B, G, R order; grey+alpha
    comes as four channels): 0.299 R + 0.587 G + 0.114 B in double, rounded
    once to float32, then divided by 65535 in float32."""
    image = image.astype(np.float64)
    if image.ndim == 2:
        r = g = b = image
    else:
        b, g, r = image[..., 0], image[..., 1], image[..., 2]
    return (0.299 * r + 0.587 * g + 0.114 * b).astype(np.float32) / np.float32(65535)


def read_as_scalon(run_scalon, tmp_path, path, name="read.npy"):
    """The grey plane scalon reads: the sampled kernel at sigma 0 copies it."""
    out = tmp_path / name
    r = run_scalon("smooth", "sampled-kernel", path, "-o", out, "--sigma", 0, "--grey", "--depth",
                   "float")
    assert r.returncode == 0, r.stderr
    return np.load(out)


@pytest.mark.parametrize("name", ["basn0g16.png", "basn4a16.png", "basn2c16.png",
                                  "basn6a16.png", "basi6a16.png"])
def test_16bit_png_inputs_are_read_at_full_precision(run_scalon, bin_dir, tmp_path, name):
    decoded = cv2.imread(str(PNGSUITE / name), cv2.IMREAD_UNCHANGED)
    assert decoded.dtype == np.uint16
    got = read_as_scalon(run_scalon, tmp_path, PNGSUITE / name)
    assert_same_bits(got, luma16(decoded))
    # More than the 256 levels of the 8-bit reading.
    assert not np.array_equal(got, scalon.read_png(PNGSUITE / name))
    # The same plane from standard input, a pipe.
    r = subprocess.run([str(bin_dir / "scalon"), "smooth", "sampled-kernel", "-", "-o",
                        str(tmp_path / "piped.npy"), "--sigma", "0", "--grey", "--depth",
                        "float"],
                       input=(PNGSUITE / name).read_bytes(), capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert_same_bits(np.load(tmp_path / "piped.npy"), got)


def test_other_inputs(run_scalon, tmp_path, coffee):
    # PNG of 8 bits or fewer: exactly the eight programs' plane, also
    # through a FIFO.
    for path in (coffee, PNGSUITE / "basn3p04.png", PNGSUITE / "basn0g01.png",
                 PNGSUITE / "basi4a08.png"):
        assert_same_bits(read_as_scalon(run_scalon, tmp_path, path), scalon.read_png(path))
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    p = subprocess.Popen(["sh", "-c", f'cat "{coffee}" > "{fifo}"'])
    assert_same_bits(read_as_scalon(run_scalon, tmp_path, fifo), scalon.read_png(coffee))
    p.wait(timeout=60)
    p = subprocess.Popen(["sh", "-c", f'echo not an image > "{fifo}"'])
    r = run_scalon("info", fifo)
    p.wait(timeout=60)
    assert r.returncode == 1 and r.stderr == (
        f'scalon: could not read "{fifo}": not an image of a kind read '
        '(PNG, TIFF, NPY, JPEG, PGM/PPM)\n').encode()
    # .npy of uint8 and uint16 as levels, either byte order and memory order.
    levels = np.random.default_rng(3).integers(0, 65536, (9, 14))
    cases = [
        (levels.astype("<u2"), levels.astype(np.float32) / np.float32(65535)),
        (levels.astype(">u2"), levels.astype(np.float32) / np.float32(65535)),
        (np.asfortranarray(levels % 256).astype(np.uint8),
         (levels % 256).astype(np.float32) / np.float32(255)),
        ((levels / 7).astype(">f4"), (levels / 7).astype(np.float32)),
        (np.asfortranarray((levels / 3).astype(np.float32)), (levels / 3).astype(np.float32)),
    ]
    for i, (array, want) in enumerate(cases):
        np.save(tmp_path / f"a{i}.npy", array)
        assert_same_bits(read_as_scalon(run_scalon, tmp_path, tmp_path / f"a{i}.npy"), want)
    # Arrays scalon cannot read are refused with a line naming the file.
    np.save(tmp_path / "i32.npy", np.zeros((2, 3), np.int32))
    np.save(tmp_path / "five.npy", np.zeros((2, 3, 4, 2, 2), np.float32))
    tifffile.imwrite(tmp_path / "i16.tif", np.zeros((4, 5), np.int16))
    # A header claiming 46000 x 46000 samples over a few bytes: refused
    # before anything is allocated for them.
    np.save(tmp_path / "small.npy", np.zeros((3, 4), np.float32))
    header = (tmp_path / "small.npy").read_bytes()
    (tmp_path / "huge.npy").write_bytes(header.replace(b"(3, 4), ", b"(46000, 46000)"))
    for bad in ("i32.npy", "five.npy", "i16.tif", "huge.npy"):
        r = run_scalon("smooth", "dct", tmp_path / bad, "-o", tmp_path / "x.npy", "--sigma", 1)
        assert r.returncode == 1
        assert f'could not read "{tmp_path / bad}"'.encode() in r.stderr
        assert not (tmp_path / "x.npy").exists()


def test_png16_levels_follow_the_rounding_rule(run_scalon, tmp_path, bin_dir):
    f = np.float32
    values = np.array([
        0, 1, 0.5, -0.1, 1.2, np.nan, np.inf, -np.inf,
        # Around the half level: 65535 v in float32, then floor(x + 0.5).
        0.5 / 65535, np.nextafter(f(0.5 / 65535), f(0)), 1.5 / 65535, 65534.5 / 65535,
        np.nextafter(f(1), f(0)), 12345.5 / 65535,
    ], dtype=np.float32)
    plane = np.resize(np.concatenate([values, np.random.default_rng(1).random(50, f)]),
                      (8, 8)).astype(np.float32)
    np.save(tmp_path / "p.npy", plane)
    r = run_scalon("smooth", "sampled-kernel", tmp_path / "p.npy", "-o", tmp_path / "p.png",
                   "--sigma", 0, "--format", "png16")
    assert r.returncode == 0, r.stderr
    got = cv2.imread(str(tmp_path / "p.png"), cv2.IMREAD_UNCHANGED)
    assert got.dtype == np.uint16 and got.shape == plane.shape
    with np.errstate(invalid="ignore"):
        x = (plane * f(65535)).astype(np.float64)
        want = np.floor(x + 0.5)
        want = np.where(np.isnan(want), 0, np.clip(want, 0, 65535)).astype(np.uint16)
    assert np.array_equal(got, want)
    assert want.flat[8] == 1 and want.flat[9] == 0 and want.flat[10] == 2


def test_batch_with_a_bad_file(run_scalon, bin_dir, tmp_path, coffee):
    inputs = copy_inputs(tmp_path, coffee, ["coffee.png", "basn0g08.png", "basn2c08.png"])
    bad = tmp_path / "in" / "broken.png"
    bad.write_bytes(b"\x89PNG\r\n\x1a\n not really")
    names = [inputs[0], bad, inputs[1], tmp_path / "in" / "missing.png", inputs[2]]
    out = tmp_path / "out"
    out.mkdir()
    r = run_scalon("smooth", "dct", *names, "-d", out, "--sigma", 1, "--format", "npy")
    assert r.returncode == 1
    assert sorted(p.name for p in out.iterdir()) == ["basn0g08.npy", "basn2c08.npy",
                                                     "coffee.npy"]
    err = r.stderr.decode()
    assert f'scalon: could not read "{bad}":' in err
    assert f'scalon: could not read "{names[3]}": No such file or directory' in err
    assert "scalon: 3 of 5 files smoothed (dct, npy) in " in err and "; 2 failed" in err
    # Standard error is a pipe here: no progress bar.
    assert "\r" not in err and "\033" not in err
    # --fail-fast starts no file after the first failure (one worker).
    out2 = tmp_path / "out2"
    out2.mkdir()
    r = run_scalon("smooth", "dct", bad, *inputs, "-d", out2, "--sigma", 1, "--threads", 1,
                   "--fail-fast")
    assert r.returncode == 1 and list(out2.iterdir()) == []
    assert "0 of 4 files smoothed" in r.stderr.decode() and "3 not started" in r.stderr.decode()
    # On a terminal the bar shows files done out of all.
    out3 = tmp_path / "out3"
    out3.mkdir()
    leader, follower = pty.openpty()
    p = subprocess.run([str(bin_dir / "scalon"), "smooth", "dct", *map(str, inputs), "-d",
                        str(out3), "--sigma", "1"], stderr=follower, stdout=subprocess.DEVNULL,
                       timeout=120)
    os.close(follower)
    shown = b""
    while True:
        try:
            chunk = os.read(leader, 4096)
        except OSError:
            break
        if not chunk:
            break
        shown += chunk
    os.close(leader)
    assert p.returncode == 0
    assert b"\r\033[K[" in shown and b"3/3" in shown and b"3 of 3 files smoothed" in shown
    # --quiet: no bar and no summary on the terminal, the failure still told.
    shown, status = on_terminal(bin_dir, ["smooth", "dct", bad, *inputs, "-d", out3, "--sigma",
                                          "1", "--quiet"])
    lines = shown.decode().splitlines()
    assert status == 1 and len(lines) == 1, lines
    assert lines[0].startswith(f'scalon: could not read "{bad}": ') and "\033" not in lines[0]


def on_terminal(bin_dir, argv):
    """Runs scalon with standard error on a pseudo-terminal: what it drew
    there, and the exit status."""
    leader, follower = pty.openpty()
    p = subprocess.run([str(bin_dir / "scalon"), *map(str, argv)], stderr=follower,
                       stdout=subprocess.DEVNULL, timeout=120)
    os.close(follower)
    shown = b""
    while True:
        try:
            chunk = os.read(leader, 4096)
        except OSError:
            break
        if not chunk:
            break
        shown += chunk
    os.close(leader)
    return shown, p.returncode


def test_one_long_file_shows_its_progress(bin_dir, tmp_path):
    # Lindeberg at sigma 32 on 128 x 128 takes 24580 steps (about half a
    # second), reported after each sweep of four: the bar of the one file
    # fills as they are done.
    np.save(tmp_path / "in.npy", random_image(128, 128, 5))
    shown, status = on_terminal(bin_dir, ["smooth", "lindeberg", tmp_path / "in.npy", "-o",
                                          tmp_path / "out.npy", "--sigma", 32, "--threads", 1])
    assert status == 0, shown
    frames = [f for f in shown.split(b"\r\033[K") if f.startswith(b"[")]
    filled = [f.split(b"]")[0].count(b"#") for f in frames]
    assert any(0 < n < 24 for n in filled), frames  # a part of the one file, drawn
    assert filled == sorted(filled) and frames[-1].startswith(b"[" + b"#" * 24 + b"] 1/1")
    assert shown.endswith(b"\r\033[K") and b"smoothed" not in shown


BAD_OPTIONS = [
    (["smooth", "gauss", "IN", "-d", "OUT", "--sigma", "1"], "METHOD"),
    (["smooth", "dct", "IN", "-d", "OUT", "--sigma", "x"], "--sigma"),
    (["smooth", "dct", "IN", "-d", "OUT", "--sigma", "nan"], "--sigma"),
    # Decimal numbers only: strtod's hexadecimal and infinities are refused.
    (["smooth", "dct", "IN", "-d", "OUT", "--sigma", "0x1.8"],
     '--sigma must be a finite decimal number, not "0x1.8".'),
    (["smooth", "dct", "IN", "-d", "OUT", "--sigma", "infinity"],
     '--sigma must be a finite decimal number, not "infinity".'),
    (["smooth", "dct", "IN", "-d", "OUT", "--sigma", "1e"], "--sigma"),
    (["smooth", "lindeberg", "IN", "-d", "OUT", "--sigma", "1", "--gamma", "0x.8"],
     '--gamma must be a finite decimal number, not "0x.8".'),
    (["smooth", "sampled-kernel", "IN", "-d", "OUT", "--sigma", "1", "--k", "0x3"],
     '--k must be a whole number from -2147483648 to 2147483647, not "0x3".'),
    (["smooth", "dct", "IN", "-d", "OUT"], "--sigma"),
    (["smooth", "sampled-kernel", "IN", "-d", "OUT", "--sigma", "-1"], "--sigma"),
    (["smooth", "sampled-kernel", "IN", "-d", "OUT", "--sigma", "1", "--k", "3.5"],
     '--k must be a whole number from -2147483648 to 2147483647, not "3.5".'),
    (["smooth", "sampled-kernel", "IN", "-d", "OUT", "--sigma", "1e30", "--k", "3"], "--k"),
    (["smooth", "dct", "IN", "-d", "OUT", "--sigma", "1", "--k", "3"], "--k"),
    (["smooth", "lindeberg", "IN", "-d", "OUT", "--sigma", "1", "--gamma", "1.5"], "--gamma"),
    (["smooth", "dft", "IN", "-d", "OUT", "--sigma", "1", "--gamma", "0.5"], "--gamma"),
    (["smooth", "dct", "IN", "-d", "OUT", "--sigma", "1", "--threads", "-2"], "--threads"),
    (["smooth", "dct", "IN", "-d", "OUT", "--sigma", "1", "--format", "jpeg"], "--format"),
    (["smooth", "dct", "IN", "-o", "OUT/x.jpg", "--sigma", "1"], "-o"),
    (["smooth", "dct", "IN", "IN", "-o", "OUT/x.png", "--sigma", "1"], "-o"),
    (["smooth", "dct", "IN", "--sigma", "1"], "-d"),
    (["smooth", "dct", "IN", "-d", "OUT", "-o", "OUT/x.png", "--sigma", "1"], "--output"),
    (["smooth", "dct", "IN", "-d", "OUT/none", "--sigma", "1"], "-d"),
    (["smooth", "dct", "IN", "IN", "-d", "OUT", "--sigma", "1"], "written to"),
    (["smooth", "dct", "IN", "-o", "IN", "--sigma", "1"], "is the input"),
    (["smooth", "dct", "IN", "-d", "OUT", "--sigma", "1", "--bogus"], "--bogus"),
    (["semigroup", "dct", "IN", "-d", "OUT", "--sigma", "1", "-n", "0"], "-n"),
    (["semigroup", "dct", "IN", "-d", "OUT", "--sigma", "1", "-n", "2", "--report", "xml"],
     "--report"),
    (["semigroup", "dct", "IN", "IN", "-d", "OUT", "--sigma", "1", "-n", "2"], "not expected"),
    (["frobnicate"], "frobnicate"),
]


# Outputs that are one file under two names, or an input: (how the folder
# is laid out, the command line after "smooth dct", the names the message
# quotes). Inputs a/f00.png, a/f01.png; outputs in out/.
ALIASES = {
    "symbolic link to another output": (
        lambda t: (t / "out" / "f00.png").symlink_to("f01.png"),
        ["a/f00.png", "a/f01.png", "-d", "out"], ["out/f00.png", "out/f01.png"]),
    "link through ..": (
        lambda t: (t / "out" / "f00.png").symlink_to("../out/sub/../f01.png"),
        ["a/f00.png", "a/f01.png", "-d", "out"], ["out/f00.png", "out/f01.png"]),
    "hard link between outputs": (
        lambda t: [(t / "out" / "f00.png").write_bytes(b"old"),
                   os.link(t / "out" / "f00.png", t / "out" / "f01.png")],
        ["a/f00.png", "a/f01.png", "-d", "out"], ["out/f00.png", "out/f01.png"]),
    "two folders, one name": (
        lambda t: [(t / "b").mkdir(),
                   (t / "b" / "f00.png").write_bytes((t / "a" / "f00.png").read_bytes())],
        ["a/f00.png", "b/f00.png", "-d", "out"], ["out/f00.png", "a/f00.png", "b/f00.png"]),
    "output linked to an input": (
        lambda t: (t / "out" / "f01.png").symlink_to("../a/f01.png"),
        ["a/f00.png", "a/f01.png", "-d", "out"], ["out/f01.png", "a/f01.png"]),
    "output is an input through ..": (
        lambda t: None, ["a/f00.png", "-o", "out/../a/f00.png"], ["out/../a/f00.png", "a/f00.png"]),
    "output a hard link of the input": (
        lambda t: os.link(t / "a" / "f00.png", t / "out" / "f00.png"),
        ["a/f00.png", "-o", "out/f00.png"], ["out/f00.png", "a/f00.png"]),
}


@pytest.mark.parametrize("case", ALIASES)
def test_outputs_that_are_one_file_are_refused(run_scalon, tmp_path, coffee, case):
    layout, argv, quoted = ALIASES[case]
    (tmp_path / "a").mkdir()
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "sub").mkdir()
    (tmp_path / "a" / "f00.png").write_bytes(coffee.read_bytes())
    (tmp_path / "a" / "f01.png").write_bytes((PNGSUITE / "basn2c08.png").read_bytes())
    layout(tmp_path)

    def state():
        return sorted((str(p.relative_to(tmp_path)), p.is_symlink(),
                       None if p.is_symlink() or p.is_dir() else p.read_bytes())
                      for p in tmp_path.rglob("*"))

    before = state()
    r = run_scalon("smooth", "dct", *argv, "--sigma", 1, cwd=tmp_path)
    assert r.returncode == 2, r.stderr
    err = r.stderr.decode()
    assert err.startswith("scalon: ") and err.count("\n") == 1, err
    for name in quoted:
        assert f'"{name}"' in err, err
    assert state() == before


def test_output_names_keep_every_dot_but_the_last(run_scalon, tmp_path):
    folder = tmp_path / "in"
    folder.mkdir()
    for name in ("a.b.png", "a.c.png", "a.png", ".hidden.png"):
        (folder / name).write_bytes((PNGSUITE / "basn0g08.png").read_bytes())
    out = tmp_path / "out"
    out.mkdir()
    r = run_scalon("smooth", "dct", *sorted(folder.iterdir()), "-d", out, "--sigma", 1,
                   "--format", "npy")
    assert r.returncode == 0, r.stderr
    assert sorted(p.name for p in out.iterdir()) == [".hidden.npy", "a.b.npy", "a.c.npy",
                                                     "a.npy"]
    assert "4 of 4 files smoothed" in r.stderr.decode()


@pytest.mark.parametrize("argv,named", BAD_OPTIONS, ids=[" ".join(a) for a, _ in BAD_OPTIONS])
def test_bad_options_are_refused_before_any_file(run_scalon, tmp_path, coffee, argv, named):
    src = tmp_path / "in.png"
    src.write_bytes(coffee.read_bytes())
    before = src.stat().st_mtime_ns
    out = tmp_path / "out"
    out.mkdir()
    args = [a.replace("IN", str(src)).replace("OUT", str(out)) for a in argv]
    r = run_scalon(*args)
    assert r.returncode == 2, r.stderr
    err = r.stderr.decode()
    assert err.startswith("scalon: ") and named in err, err
    assert list(out.iterdir()) == [] and src.stat().st_mtime_ns == before
    assert r.stdout == b""


DEMOS = [
    ("dct", "dct", [], [], {}),
    ("dft", "dft", [], [], {}),
    ("sampled-kernel", "sampled_kernel", ["--k", "3"], [3], {"k": 3}),
    ("lindeberg", "lindeberg", ["--gamma", "0.5"], [0.5], {"gamma": 0.5}),
]


@pytest.mark.parametrize("method,prog,opt,arg,kw", DEMOS, ids=[d[0] for d in DEMOS])
def test_semigroup_gives_the_demonstrations_numbers(run_scalon, run_program, tmp_path, coffee,
                                                    method, prog, opt, arg, kw):
    image = scalon.read_png(coffee)[:60, :80]
    scalon.write_png(tmp_path / "in.png", image)
    image = scalon.read_png(tmp_path / "in.png")
    sigma, n = 1.2, 3
    r = run_program(f"demo_scalon_{prog}", tmp_path / "in.png", sigma, *arg, n, tmp_path / "demo")
    assert r.returncode == 0, r.stderr
    demo_rmse = r.stdout.decode()
    png = tmp_path / "png"
    png.mkdir()
    r = run_scalon("semigroup", method, tmp_path / "in.png", "--sigma", sigma, "-n", n, *opt,
                   "-d", png, "--threads", 1)
    assert r.returncode == 0 and r.stderr == b"", r.stderr
    fields = r.stdout.decode().strip().split(",")
    assert fields[0] == method and fields[3] == str(n)
    rmse = np.float32(float(fields[-1]))
    assert demo_rmse == "RMSE = %g \n" % rmse
    for suffix in ("direct", "iter", "diff"):
        assert (png / f"in_{suffix}.png").read_bytes() == \
            (tmp_path / f"demo_{suffix}.png").read_bytes(), suffix

    result = scalon.semigroup(method.replace("-", "_"), image, sigma, n, **kw, threads=1)
    assert rmse == result.rmse
    npy = tmp_path / "npy"
    npy.mkdir()
    r = run_scalon("semigroup", method, tmp_path / "in.png", "--sigma", sigma, "-n", n, *opt,
                   "-d", npy, "--format", "npy", "--report", "json", "--threads", 2)
    assert r.returncode == 0, r.stderr
    report = json.loads(r.stdout)
    assert np.float32(report["rmse"]) == result.rmse and report["n"] == n
    assert report["direct"] == str(npy / "in_direct.npy")
    direct, iterated = np.load(npy / "in_direct.npy"), np.load(npy / "in_iter.npy")
    assert_same_bits(direct, result.direct)
    assert_same_bits(iterated, result.iterated)
    # The float formats keep the difference itself, not its picture.
    assert_same_bits(np.load(npy / "in_diff.npy"), direct - iterated)
    assert_same_bits(scalon.linear_conversion(direct - iterated), result.difference)


def test_info_reports_what_was_read(run_scalon, tmp_path, coffee):
    np.save(tmp_path / "a.npy", np.array([[0.25, np.nan], [-1, 3]], np.float32))
    np.save(tmp_path / "s.npy", np.zeros((3, 5, 6), np.uint16))
    r = run_scalon("info", coffee, PNGSUITE / "basn4a16.png", PNGSUITE / "basn3p02.png",
                   tmp_path / "a.npy", tmp_path / "s.npy", tmp_path / "none.png")
    assert r.returncode == 1
    lines = r.stdout.decode().splitlines()
    # The range is that of every channel's plane as the smoothing reads it.
    rgb = cv2.imread(str(coffee), cv2.IMREAD_UNCHANGED).astype(np.float32) / np.float32(255)
    assert lines[0] == (f"{coffee}: PNG 600x400, 3 channels (RGB), 8 bits, read as levels/255, "
                        f"values {'%.9g' % rgb.min()} to {'%.9g' % rgb.max()}, "
                        "3780x3780 pixels per metre")
    ga = cv2.imread(str(PNGSUITE / "basn4a16.png"), cv2.IMREAD_UNCHANGED)[..., [0, 3]]
    ga = ga.astype(np.float32) / np.float32(65535)
    assert lines[1] == (f"{PNGSUITE / 'basn4a16.png'}: PNG 32x32, 2 channels (grey+alpha), "
                        f"16 bits, read as levels/65535, values {'%.9g' % ga.min()} to "
                        f"{'%.9g' % ga.max()}")
    assert lines[2].startswith(f"{PNGSUITE / 'basn3p02.png'}: PNG 32x32, 3 channels (RGB from a "
                               "palette), 2 bits, read as levels/255, values ")
    assert lines[3] == (f"{tmp_path / 'a.npy'}: NPY 2x2, 1 channel (grey), 32 bits, read as "
                        "float32, values -1 to 3, 1 not a number")
    assert lines[4] == (f"{tmp_path / 's.npy'}: NPY 6x5, 3 pages, 1 channel (grey), 16 bits, "
                        "read as levels/65535, values 0 to 0")
    assert r.stderr.decode().startswith(f'scalon: could not read "{tmp_path / "none.png"}": ')


def test_info_json_gives_one_object_a_file(run_scalon, tmp_path, coffee):
    np.save(tmp_path / "a.npy", np.array([[0.25, np.nan], [-1, 3]], np.float32))
    np.save(tmp_path / "n.npy", np.full((1, 2), np.nan, np.float32))
    odd = tmp_path / 'quote " and \\ back.npy'
    np.save(odd, np.zeros((4, 2, 3), np.uint16))
    tifffile.imwrite(tmp_path / "r.tif", np.zeros((3, 2), np.uint8), resolution=(72, 72),
                     resolutionunit="INCH")
    files = [coffee, tmp_path / "a.npy", tmp_path / "n.npy", odd, tmp_path / "r.tif",
             tmp_path / "none.png"]
    r = run_scalon("info", "--json", *files)
    assert r.returncode == 1
    objects = [json.loads(line) for line in r.stdout.decode().splitlines()]
    assert [o["file"] for o in objects] == [str(f) for f in files]
    rgb = cv2.imread(str(coffee), cv2.IMREAD_UNCHANGED).astype(np.float32) / np.float32(255)
    assert objects[0] == {"file": str(coffee), "kind": "PNG", "width": 600, "height": 400,
                          "pages": 1, "channels": 3, "layout": "RGB", "palette": False,
                          "bits": 8, "sample": "u8", "read_as": "levels/255",
                          "min": float("%.9g" % rgb.min()), "max": float("%.9g" % rgb.max()),
                          "nan": 0, "resolution": {"unit": "metre", "x": 3780, "y": 3780}}
    assert (objects[1]["min"], objects[1]["max"], objects[1]["nan"]) == (-1, 3, 1)
    assert (objects[2]["min"], objects[2]["max"], objects[2]["nan"]) == (None, None, 2)
    assert (objects[3]["pages"], objects[3]["channels"], objects[3]["sample"]) == (1, 3, "u16")
    assert objects[4]["resolution"] == {"unit": "inch", "x": 72, "y": 72}
    assert set(objects[5]) == {"file", "error"}
    assert objects[5]["error"].startswith(f'could not read "{files[5]}": ')
    assert r.stderr.decode() == f"scalon: {objects[5]['error']}\n"
