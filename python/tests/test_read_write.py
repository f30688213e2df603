"""scalon.read and scalon.write: every format keeps its sample type, channels
and pages, checked against independent readers and writers (numpy,
tifffile, OpenCV, PIL); the planes read are the planes the methods smooth;
refusals leave nothing behind."""

import re

import numpy as np
import pytest

import scalon
from conftest import PNGSUITE, assert_same_bits

tifffile = pytest.importorskip("tifffile")


def samples(shape, dtype, seed):
    rng = np.random.default_rng(seed)
    dtype = np.dtype(dtype)
    if dtype.kind == "u":
        return rng.integers(0, np.iinfo(dtype).max, size=shape, endpoint=True, dtype=dtype)
    # Negative, above 1, and a signed zero: floats are kept as they are.
    a = (rng.standard_normal(shape) * 3).astype(dtype)
    a.flat[0] = -0.0
    return a


def same(got, want):
    assert got.dtype == want.dtype and got.shape == want.shape
    if got.dtype.kind == "f":
        assert np.array_equal(got.view(f"u{got.itemsize}"), want.view(f"u{want.itemsize}"))
    else:
        assert np.array_equal(got, want)


def cv2_or_skip():
    return pytest.importorskip("cv2")


def read_with_opencv(path):
    cv2 = cv2_or_skip()
    a = cv2.imread(str(path), cv2.IMREAD_UNCHANGED)
    if a.ndim == 3:  # OpenCV keeps BGR(A)
        a = a[..., [2, 1, 0, 3][: a.shape[2]]] if a.shape[2] == 4 else a[..., ::-1]
    return np.ascontiguousarray(a)


# (name, dtype, shape, independent reader): the reader gives the samples in
# numpy's (pages, rows, columns, channels) order.
ROUND_TRIPS = [
    ("grey.png", np.uint8, (13, 17), read_with_opencv),
    ("rgb.png", np.uint8, (13, 17, 3), read_with_opencv),
    ("rgba16.png", np.uint16, (13, 17, 4), read_with_opencv),
    ("grey16.png", np.uint16, (13, 17), read_with_opencv),
    ("ga16.png", np.uint16, (13, 17, 2), None),
    ("u8.tif", np.uint8, (13, 17, 3), tifffile.imread),
    ("u16.tif", np.uint16, (13, 17), tifffile.imread),
    ("f32.tiff", np.float32, (13, 17, 4), tifffile.imread),
    ("f64.tif", np.float64, (13, 17), tifffile.imread),
    ("pages.tif", np.uint16, (3, 13, 17), tifffile.imread),
    ("pages_rgb.tif", np.float32, (2, 13, 17, 3), tifffile.imread),
    ("u8.npy", np.uint8, (13, 17), np.load),
    ("u16.npy", np.uint16, (13, 17, 2), np.load),
    ("f32.npy", np.float32, (5, 13, 17), np.load),
    ("f64.npy", np.float64, (2, 13, 17, 3), np.load),
]


@pytest.mark.parametrize("name,dtype,shape,reader", ROUND_TRIPS,
                         ids=[r[0] for r in ROUND_TRIPS])
def test_write_then_read_keeps_samples_channels_and_pages(tmp_path, name, dtype, shape, reader):
    a = samples(shape, dtype, seed=len(name))
    path = tmp_path / name
    scalon.write(path, a)
    same(scalon.read(path), a)
    if reader is not None:
        same(reader(path), a)


def test_files_of_independent_writers_are_read_with_their_samples(tmp_path):
    rgb16 = samples((9, 11, 3), np.uint16, 1)
    stack = samples((4, 9, 11), np.float32, 2)
    deflated = samples((9, 11, 4), np.uint8, 3)
    tifffile.imwrite(tmp_path / "rgb16.tif", rgb16, photometric="rgb")
    tifffile.imwrite(tmp_path / "stack.tif", stack, photometric="minisblack")
    assert len(tifffile.TiffFile(tmp_path / "stack.tif").pages) == 4
    tifffile.imwrite(tmp_path / "zip.tif", deflated.transpose(2, 0, 1), photometric="rgb",
                     extrasamples=["unassalpha"], compression="zlib", planarconfig="separate")
    same(scalon.read(tmp_path / "rgb16.tif"), rgb16)
    same(scalon.read(tmp_path / "stack.tif"), stack)
    same(scalon.read(tmp_path / "zip.tif"), deflated)
    # numpy in either byte order and Fortran order.
    np.save(tmp_path / "big.npy", rgb16.astype(">u2"))
    np.save(tmp_path / "fortran.npy", np.asfortranarray(stack[0].astype(np.float64)))
    same(scalon.read(tmp_path / "big.npy"), rgb16)
    same(scalon.read(tmp_path / "fortran.npy"), stack[0].astype(np.float64))
    cv2 = cv2_or_skip()
    cv2.imwrite(str(tmp_path / "cv16.png"), rgb16[..., ::-1])
    same(scalon.read(tmp_path / "cv16.png"), rgb16)
    # JPEG, colour and grey, decoded as OpenCV decodes them; PGM and PPM of
    # 8 and 16 bits.
    photo = np.clip(np.add.outer(np.arange(40), np.arange(48))[..., None] * [3, 2, 1], 0, 255)
    photo = photo.astype(np.uint8)
    for name, a in (("c.jpg", photo), ("g.jpg", photo[..., 1]), ("g.pgm", deflated[..., 0]),
                    ("g16.pgm", rgb16[..., 0]), ("c.ppm", deflated[..., :3])):
        assert cv2.imwrite(str(tmp_path / name), a[..., ::-1] if a.ndim == 3 else a)
        same(scalon.read(tmp_path / name), read_with_opencv(tmp_path / name))


def test_a_name_without_its_kind_is_read_by_its_bytes(tmp_path):
    a = samples((6, 7), np.uint16, 4)
    np.save(tmp_path / "a.npy", a)
    (tmp_path / "a.npy").rename(tmp_path / "looks_like.png")
    same(scalon.read(tmp_path / "looks_like.png"), a)


def test_low_depth_and_palette_pngs_come_to_the_full_range():
    PIL = pytest.importorskip("PIL.Image")
    # basn0g02: 2-bit grey, levels 0..3 become 0, 85, 170, 255.
    two = scalon.read(PNGSUITE / "basn0g02.png")
    assert two.dtype == np.uint8 and set(np.unique(two)) <= {0, 85, 170, 255}
    assert np.array_equal(two, np.asarray(PIL.open(PNGSUITE / "basn0g02.png")))
    # basn3p08: a palette expanded to RGB, as PIL expands it.
    pal = scalon.read(PNGSUITE / "basn3p08.png")
    assert pal.shape == (32, 32, 3)
    assert np.array_equal(pal, np.asarray(PIL.open(PNGSUITE / "basn3p08.png").convert("RGB")))


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float32, np.float64])
def test_the_planes_read_are_the_planes_the_methods_smooth(tmp_path, dtype):
    a = samples((24, 29, 3), dtype, 5)
    ext = ".png" if dtype in (np.uint8, np.uint16) else ".tif"
    scalon.write(tmp_path / ("c" + ext), a)
    read = scalon.read(tmp_path / ("c" + ext))
    got = scalon.dct(read, 2.0, channel_axis=-1)
    for c in range(3):
        plane = a[..., c].astype(np.float32)
        if dtype == np.uint8:
            plane /= np.float32(255)
        elif dtype == np.uint16:
            plane /= np.float32(65535)
        assert_same_bits(got[..., c], scalon.dct(plane, 2.0))


def test_grey_is_the_programs_plane():
    for name in ("basn0g08.png", "basn2c08.png", "basn6a08.png"):
        assert_same_bits(scalon.read(PNGSUITE / name, grey=True), scalon.read_png(PNGSUITE / name))


def test_dtype_and_format_convert_with_the_output_rule(tmp_path):
    v = np.array([[0.0, 0.5, 1.0, 2.0], [-1.0, np.nan, 1 / 65535, 0.25]], np.float32)
    scalon.write(tmp_path / "a.png", v, dtype=np.uint16)
    scalon.write(tmp_path / "b.png", v)  # a float array as PNG: uint8
    scalon.write(tmp_path / "c.tif", v, format="tiff", dtype="uint8")
    scalon.write(tmp_path / "d.png", v, format="png16")
    want16 = np.floor(np.float32(65535) * np.nan_to_num(v, nan=0.0).astype(np.float64) + 0.5)
    want16 = np.clip(want16, 0, 65535).astype(np.uint16)
    want8 = np.clip(np.floor(np.float32(255) * np.nan_to_num(v, nan=0.0) + 0.5), 0, 255)
    same(scalon.read(tmp_path / "a.png"), want16)
    same(scalon.read(tmp_path / "d.png"), want16)
    same(scalon.read(tmp_path / "b.png"), want8.astype(np.uint8))
    same(scalon.read(tmp_path / "c.tif"), want8.astype(np.uint8))


@pytest.mark.parametrize(
    "call,exc,text",
    [
        (lambda p: scalon.write(p / "x.png", np.zeros((4, 4), np.int32)), TypeError,
         "keeps uint8, uint16, float32 and float64 samples, not int32"),
        (lambda p: scalon.write(p / "x.png", np.zeros((4, 4), bool)), TypeError, "not bool"),
        (lambda p: scalon.write(p / "x.npy", np.zeros((2, 2, 2, 5))), ValueError, "expected an image"),
        (lambda p: scalon.write(p / "x.png", np.zeros((3, 4, 5), np.uint8)), ValueError,
         "a PNG file holds one page, not a stack (write TIFF or .npy)"),
        (lambda p: scalon.write(p / "x.png", np.zeros((4, 4)), format="tiff"), ValueError,
         "the name's extension asks for PNG, not TIFF"),
        (lambda p: scalon.write(p / "x.png", np.zeros((4, 4)), dtype=np.float32), ValueError,
         "a PNG file holds 8 or 16 bits a sample"),
        (lambda p: scalon.write(p / "x.gif", np.zeros((4, 4))), ValueError,
         "none told by the name's extension"),
        (lambda p: scalon.write(p / "x.tif", np.zeros((4, 4)), format="gif"), ValueError,
         'format must be png, png8, png16, tiff or npy, not "gif"'),
        (lambda p: scalon.write(p / "x.png", np.zeros((4, 4)), format="png8", dtype=np.uint16),
         ValueError, "different samples"),
        (lambda p: scalon.write(p / "x.png", np.zeros((4, 4)), dtype=np.int8), TypeError, "int8"),
        (lambda p: scalon.write(p / "x.tif", np.zeros((0, 4))), ValueError,
         "an image needs at least one row and one column, not shape (0, 4)"),
    ],
)
def test_writes_refused_leave_nothing(tmp_path, call, exc, text):
    with pytest.raises(exc, match=re.escape(text)):
        call(tmp_path)
    assert list(tmp_path.iterdir()) == []


def test_reads_refused_name_the_file_and_the_kinds_read(tmp_path):
    (tmp_path / "notes.png").write_text("not an image\n")
    with pytest.raises(OSError) as info:
        scalon.read(tmp_path / "notes.png")
    text = str(info.value)
    assert "notes.png" in text and all(kind in text for kind in ("PNG", "TIFF", "JPEG"))
    with pytest.raises(FileNotFoundError, match="missing.tif"):
        scalon.read(tmp_path / "missing.tif")


@pytest.mark.parametrize("name,dtype", [("g16.png", np.uint16), ("g8.png", np.uint8),
                                        ("f32.tif", np.float32), ("f64.npy", np.float64),
                                        ("u16.npy", np.uint16)])
def test_read_gives_the_plane_the_command_smooths(run_program, tmp_path, name, dtype):
    a = samples((31, 26), dtype, seed=len(name))
    if dtype == np.uint8:
        a[0, :4] = [0, 1, 254, 255]
    scalon.write(tmp_path / name, a)
    # --depth float: the smoothed planes themselves, not levels of the
    # input's own depth.
    r = run_program("scalon", "smooth", "dct", tmp_path / name, "-o", tmp_path / "out.npy",
                    "--sigma", "1.5", "--depth", "float")
    assert r.returncode == 0, r.stderr.decode()
    assert_same_bits(np.load(tmp_path / "out.npy"), scalon.dct(scalon.read(tmp_path / name), 1.5))
