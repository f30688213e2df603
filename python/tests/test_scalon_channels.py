"""The scalon command on images of every colour type, depth and kind: each
output channel is that channel's plane smoothed alone (the library's call
on it, bit for bit); alpha premultiplied against the computation written
out here; the output keeps the input's channels, sample type, pages and
resolution, its levels those of the output rule; and the refusals of an
unknown kind, a contradicting --format, a hexadecimal sigma and a
non-integral k, each with nothing written."""

import struct
import subprocess

import numpy as np
import pytest

import scalon
from conftest import PNGSUITE, assert_same_bits, random_image

cv2 = pytest.importorskip("cv2")
tifffile = pytest.importorskip("tifffile")

SIGMA = 1.6
METHODS = {
    "dct": lambda a: scalon.dct(a, SIGMA),
    "dft": lambda a: scalon.dft(a, SIGMA),
    "sampled-kernel": lambda a: scalon.sampled_kernel(a, SIGMA, 3),
    "lindeberg": lambda a: scalon.lindeberg(a, SIGMA, 0.5),
}


def run(bin_dir, *args):
    return subprocess.run([str(bin_dir / "scalon"), *map(str, args)], capture_output=True,
                          timeout=120)


# Made fixtures: name -> a function writing the file into a folder.
def _tiff(name, array, **kw):
    def make(folder):
        tifffile.imwrite(folder / name, array, **kw)
        return folder / name
    return make


def _npy(name, array):
    def make(folder):
        np.save(folder / name, array)
        return folder / name
    return make


def _pgm16(folder):
    levels = (random_image(9, 13, 21) * 1000).astype(np.uint16)
    path = folder / "p16.pgm"
    path.write_bytes(b"P5\n13 9\n65535\n" + levels.astype(">u2").tobytes())
    return path


def _jpeg(folder):
    path = folder / "photo.jpg"
    rgb = (random_image(24, 31, 22) * 255).astype(np.uint8)
    cv2.imwrite(str(path), np.dstack([rgb, rgb[::-1], rgb[:, ::-1]]))
    return path


RNG = np.random.default_rng(11)
MADE = {
    "tiff-u16-rgb": _tiff("u16.tif", RNG.integers(0, 65536, (17, 23, 3), dtype=np.uint16),
                          photometric="rgb"),
    "tiff-f64-grey": _tiff("f64.tif", RNG.random((15, 12)) * 4 - 2),
    "tiff-u8-rgba-2-pages": _tiff("pages.tif",
                                  RNG.integers(0, 256, (2, 11, 14, 4), dtype=np.uint8),
                                  photometric="rgb", extrasamples=["unassalpha"]),
    "npy-f32-rgb": _npy("rgb.npy", random_image(13, 19, 12).repeat(3).reshape(13, 19, 3)
                        * np.float32([1, -2, 0.5])),
    "npy-u8-stack": _npy("stack.npy", RNG.integers(0, 256, (5, 10, 12), dtype=np.uint8)),
    "pgm-16": _pgm16,
    "jpeg": _jpeg,
}
SUITE = ["basn0g01", "basn0g04", "basn0g08", "basn0g16", "basn2c08", "basn2c16", "basn3p02",
         "basn3p08", "basn4a08", "basn4a16", "basn6a08", "basn6a16", "basi6a16", "tbrn2c08"]
CASES = SUITE + list(MADE)


@pytest.fixture
def case_file(request, tmp_path):
    name = request.param
    if name in MADE:
        return MADE[name](tmp_path)
    return PNGSUITE / f"{name}.png"


def planes_as_read(bin_dir, path, tmp_path):
    """The float planes the command smooths: the sampled kernel at sigma 0
    gives them back unchanged, alpha plain, as floats."""
    r = run(bin_dir, "smooth", "sampled-kernel", path, "-o", tmp_path / "read.npy", "--sigma", 0,
            "--depth", "float", "--plain-alpha")
    assert r.returncode == 0, r.stderr
    return np.load(tmp_path / "read.npy")


def channels_of(array, pages):
    """(pages, rows, columns, channels) of an .npy output."""
    a = array
    if pages == 1:
        a = a[np.newaxis]
    if a.ndim == 3:
        a = a[..., np.newaxis]
    return a


def cv2_read(path, channels):
    """A PNG as OpenCV decodes it, in R, G, B, A order, with `channels`
    channels (OpenCV gives grey and alpha as B, G, R, A of one grey)."""
    a = cv2.imread(str(path), cv2.IMREAD_UNCHANGED)
    if a.ndim == 2:
        a = a[..., np.newaxis]
    if channels == 2 and a.shape[2] == 4:
        return a[..., [0, 3]]
    if a.shape[2] >= 3:
        a = a[..., [2, 1, 0, 3][:a.shape[2]]]
    return a


def pages_of(path):
    return len(tifffile.TiffFile(path).pages) if path.suffix == ".tif" else (
        5 if path.name == "stack.npy" else 1)


def premultiplied(fn, planes):
    """Colour times alpha (one float product), smoothed, divided by the
    smoothed alpha (one float quotient) where it is above 0, else 0; alpha
    smoothed as it is. planes: (rows, columns, channels) float32."""
    alpha = planes[..., -1]
    smoothed_alpha = fn(alpha)
    out = []
    for c in range(planes.shape[-1] - 1):
        s = fn((planes[..., c] * alpha).astype(np.float32))
        q = np.zeros_like(s)
        np.divide(s, smoothed_alpha, out=q, where=smoothed_alpha > 0)
        out.append(q)
    return np.dstack(out + [smoothed_alpha]).astype(np.float32)


def levels(v, top):
    """The output rule: x = top * v in float32, floor(x + 0.5) in double,
    clamped to [0, top], NaN giving 0."""
    with np.errstate(invalid="ignore"):
        x = (v * np.float32(top)).astype(np.float64)
        t = np.floor(x + 0.5)
        return np.where(np.isnan(t), 0, np.clip(t, 0, top))


@pytest.mark.parametrize("case_file", CASES, indirect=True, ids=CASES)
@pytest.mark.parametrize("method", METHODS)
def test_each_channel_is_its_plane_smoothed_alone(bin_dir, tmp_path, case_file, method):
    fn = METHODS[method]
    pages = pages_of(case_file)
    read = channels_of(planes_as_read(bin_dir, case_file, tmp_path), pages)
    # Every channel of every page as a plane alone.
    r = run(bin_dir, "smooth", method, case_file, "-o", tmp_path / "plain.npy", "--sigma", SIGMA,
            "--depth", "float", "--plain-alpha", "--threads", 2)
    assert r.returncode == 0, r.stderr
    plain = channels_of(np.load(tmp_path / "plain.npy"), pages)
    assert plain.shape == read.shape and plain.dtype == np.float32
    for p in range(pages):
        for c in range(read.shape[-1]):
            assert_same_bits(plain[p, ..., c], fn(read[p, ..., c]))

    # The default: alpha premultiplied, the input's channels, sample type
    # and pages kept, the levels of the output rule.
    kind = case_file.suffix if case_file.suffix in (".png", ".tif", ".npy") else ".png"
    out = tmp_path / f"kept{kind}"
    r = run(bin_dir, "smooth", method, case_file, "-o", out, "--sigma", SIGMA)
    assert r.returncode == 0, r.stderr
    want = np.stack([premultiplied(fn, read[p]) if read.shape[-1] in (2, 4)
                     else np.dstack([fn(read[p, ..., c]) for c in range(read.shape[-1])])
                     for p in range(pages)])
    if kind == ".png":
        got = cv2_read(out, want.shape[-1])
    elif kind == ".tif":
        got = tifffile.imread(out)
    else:
        got = np.load(out)
    source = (tifffile.imread(case_file) if kind == ".tif" else np.load(case_file)
              if kind == ".npy" else None)
    got = channels_of(got, pages)
    assert got.shape == want.shape
    if source is not None:
        assert got.dtype == source.dtype  # the sample type kept
    if got.dtype == np.uint8:
        assert np.array_equal(got, levels(want, 255))
    elif got.dtype == np.uint16:
        assert np.array_equal(got, levels(want, 65535))
    elif got.dtype == np.float64:
        assert np.array_equal(got, want.astype(np.float64))
    else:
        assert_same_bits(got, want)


def test_read_planes_are_the_samples_over_their_range(bin_dir, tmp_path):
    """The channel order and the conversion of the levels, against
    OpenCV's decoding: u8 / 255 and u16 / 65535 in float32."""
    for name, top, channels in (("basn2c08", 255, 3), ("basn6a16", 65535, 4),
                                ("basn4a08", 255, 2)):
        decoded = cv2_read(PNGSUITE / f"{name}.png", channels)
        read = planes_as_read(bin_dir, PNGSUITE / f"{name}.png", tmp_path)
        assert_same_bits(read, decoded.astype(np.float32) / np.float32(top))


def test_16_bit_in_gives_16_bit_out(bin_dir, tmp_path):
    """A 16-bit PNG through -d: a 16-bit PNG again, every level the rule's,
    not 8-bit levels widened (multiples of 257)."""
    out = tmp_path / "out"
    out.mkdir()
    r = run(bin_dir, "smooth", "dct", PNGSUITE / "basn0g16.png", PNGSUITE / "basn2c16.png", "-d",
            out, "--sigma", 0.7)
    assert r.returncode == 0, r.stderr
    for name in ("basn0g16", "basn2c16"):
        got = cv2.imread(str(out / f"{name}.png"), cv2.IMREAD_UNCHANGED)
        assert got.dtype == np.uint16
        src = cv2.imread(str(PNGSUITE / f"{name}.png"), cv2.IMREAD_UNCHANGED)
        planes = src.astype(np.float32) / np.float32(65535)
        if planes.ndim == 2:
            planes = planes[..., np.newaxis]
        want = np.dstack([scalon.dct(planes[..., c], 0.7) for c in range(planes.shape[2])])
        assert np.array_equal(got.reshape(want.shape), levels(want, 65535))
        assert np.any(got % 257 != 0)


def png_phys(path):
    data = path.read_bytes()
    at = 8
    while at < len(data):
        n, kind = struct.unpack(">I4s", data[at:at + 8])
        if kind == b"pHYs":
            return struct.unpack(">IIB", data[at + 8:at + 17])
        at += 12 + n
    return None


def test_resolution_is_kept(bin_dir, tmp_path):
    # pHYs of a colour PNG (cdfn2c08: 1 x 4 pixels a unit, unit unknown).
    r = run(bin_dir, "smooth", "lindeberg", PNGSUITE / "cdfn2c08.png", "-o", tmp_path / "o.png",
            "--sigma", 1)
    assert r.returncode == 0, r.stderr
    assert png_phys(tmp_path / "o.png") == png_phys(PNGSUITE / "cdfn2c08.png") is not None
    # A TIFF's resolution, in a TIFF and in an RGB PNG (per inch as per
    # metre; an 8-bit grey PNG is the eight programs' file, without pHYs).
    tifffile.imwrite(tmp_path / "r.tif", np.dstack([random_image(8, 9, s) for s in (2, 3, 4)]),
                     photometric="rgb", resolution=(300, 150), resolutionunit="INCH")
    for out in ("o.tif", "o2.png"):
        r = run(bin_dir, "smooth", "dft", tmp_path / "r.tif", "-o", tmp_path / out, "--sigma", 1)
        assert r.returncode == 0, r.stderr
    with tifffile.TiffFile(tmp_path / "o.tif") as t:
        tags = t.pages[0].tags
        x, y = tags["XResolution"].value, tags["YResolution"].value
        assert x[0] / x[1] == 300 and y[0] / y[1] == 150
        assert tags["ResolutionUnit"].value == 2
    assert png_phys(tmp_path / "o2.png") == (round(300 / 0.0254), round(150 / 0.0254), 1)


def test_grey_gives_the_eight_programs_plane(bin_dir, run_program, tmp_path, coffee):
    # Colour, palette and alpha PNGs: --grey with png8 is the program's file.
    for path in (coffee, PNGSUITE / "basn3p04.png", PNGSUITE / "basn6a08.png"):
        r = run(bin_dir, "smooth", "sampled-kernel", path, "-o", tmp_path / "g.png", "--sigma",
                1.5, "--grey")
        assert r.returncode == 0, r.stderr
        p = run_program("scalon_sampled_kernel", path, 1.5, 3, tmp_path / "want.png")
        assert p.returncode == 0, p.stderr
        assert (tmp_path / "g.png").read_bytes() == (tmp_path / "want.png").read_bytes(), path
    # And a grey 8-bit PNG without --grey is the same file.
    r = run(bin_dir, "smooth", "dct", PNGSUITE / "basn0g08.png", "-o", tmp_path / "g.png",
            "--sigma", 2)
    p = run_program("scalon_dct", PNGSUITE / "basn0g08.png", 2, tmp_path / "want.png")
    assert r.returncode == 0 and p.returncode == 0
    assert (tmp_path / "g.png").read_bytes() == (tmp_path / "want.png").read_bytes()


def test_unknown_kind_is_refused_with_nothing_written(bin_dir, tmp_path):
    (tmp_path / "notes.png").write_bytes(b"GIF89a not a kind scalon reads")
    out = tmp_path / "out"
    out.mkdir()
    r = run(bin_dir, "smooth", "dct", tmp_path / "notes.png", "-d", out, "--sigma", 1)
    assert r.returncode == 1
    err = r.stderr.decode()
    assert err.startswith(f'scalon: could not read "{tmp_path / "notes.png"}": ')
    for kind in ("PNG", "TIFF", "JPEG"):
        assert kind in err.splitlines()[0], err
    assert list(out.iterdir()) == []


REFUSED = [
    (["-o", "OUT/x.png", "--format", "tiff"],
     '--format tiff contradicts the extension of -o "OUT/x.png", which asks for png.'),
    (["-o", "OUT/x.npy", "--format", "png16"],
     '--format png16 contradicts the extension of -o "OUT/x.npy", which asks for npy.'),
    (["-o", "OUT/x.png", "--depth", "float"], "--depth float: a PNG file holds 8 or 16 bits"),
    (["-d", "OUT", "--format", "png8", "--depth", "16"],
     "--format png8 and --depth 16 contradict each other."),
    (["-d", "OUT", "--depth", "12"], '--depth must be one of 8, 16, float, not "12".'),
    (["-d", "OUT", "--sigma", "0x1.8"], '--sigma must be a finite decimal number, not "0x1.8".'),
    (["-d", "OUT", "--k", "2.5"],
     '--k must be a whole number from -2147483648 to 2147483647, not "2.5".'),
]


@pytest.mark.parametrize("argv,message", REFUSED, ids=[" ".join(a) for a, _ in REFUSED])
def test_refusals_name_the_fault_and_write_nothing(bin_dir, tmp_path, argv, message):
    out = tmp_path / "out"
    out.mkdir()
    args = [a.replace("OUT", str(out)) for a in argv]
    if "--sigma" not in args:
        args += ["--sigma", "1"]
    r = run(bin_dir, "smooth", "sampled-kernel", PNGSUITE / "basn2c08.png", *args)
    assert r.returncode == 2
    err = r.stderr.decode()
    assert err.startswith("scalon: " + message.replace("OUT", str(out))) and \
        err.count("\n") == 1, err
    assert list(out.iterdir()) == []
