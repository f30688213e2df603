"""The image files of the library (scalon/image_file.h, through ctypes on the
built libscalon) against independent readers and writers: OpenCV for PNG,
JPEG and PGM/PPM, tifffile for TIFF, numpy for .npy, PIL for resolutions.
"""

import ctypes
import os
import struct
import threading
import zlib

import numpy as np
import pytest

from conftest import PNGSUITE

cv2 = pytest.importorskip("cv2")
tifffile = pytest.importorskip("tifffile")
PIL_Image = pytest.importorskip("PIL.Image")

U8, U16, F32, F64 = 1, 2, 4, 8
DTYPES = {U8: np.uint8, U16: np.uint16, F32: np.float32, F64: np.float64}
FORMATS = {"auto": 0, "png": 1, "tiff": 2, "npy": 3}


class Image(ctypes.Structure):
    _fields_ = [
        ("width", ctypes.c_int), ("height", ctypes.c_int), ("channels", ctypes.c_int),
        ("pages", ctypes.c_int), ("sample", ctypes.c_int), ("data", ctypes.c_void_p),
        ("kind", ctypes.c_int), ("bits", ctypes.c_int), ("palette", ctypes.c_int),
        ("resolution_unit", ctypes.c_int), ("x_resolution", ctypes.c_double),
        ("y_resolution", ctypes.c_double),
    ]


class Error(ctypes.Structure):
    _fields_ = [("status", ctypes.c_int), ("text", ctypes.c_char * 256)]


class Options(ctypes.Structure):
    _fields_ = [("format", ctypes.c_int), ("sample", ctypes.c_int), ("compression", ctypes.c_int)]


@pytest.fixture(scope="module")
def lib(bin_dir):
    path = bin_dir / "libscalon.so"
    if not path.exists():
        pytest.skip("no shared libscalon in the build folder")
    lib = ctypes.CDLL(str(path))
    for name in ("scalon_image_read", "scalon_image_read_grey"):
        getattr(lib, name).argtypes = [ctypes.c_char_p, ctypes.POINTER(Image), ctypes.POINTER(Error)]
    lib.scalon_image_write.argtypes = [ctypes.c_char_p, ctypes.POINTER(Image),
                                       ctypes.POINTER(Options), ctypes.POINTER(Error)]
    lib.scalon_image_free.argtypes = [ctypes.POINTER(Image)]
    # read_image_to_gray has C++ linkage: its mangled name.
    lib.read_image_to_gray = getattr(lib, "_Z18read_image_to_grayPKcPiS1_")
    lib.read_image_to_gray.restype = ctypes.POINTER(ctypes.c_float)
    lib.read_image_to_gray.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_int),
                                       ctypes.POINTER(ctypes.c_int)]
    return lib


class Files:
    def __init__(self, lib):
        self.lib = lib

    def read(self, path, grey=False):
        """(array of shape (pages, rows, columns, channels), the image record)."""
        img, err = Image(), Error()
        fn = self.lib.scalon_image_read_grey if grey else self.lib.scalon_image_read
        if fn(str(path).encode(), ctypes.byref(img), ctypes.byref(err)) != 0:
            raise OSError(err.status, err.text.decode())
        shape = (img.pages, img.height, img.width, img.channels)
        n = int(np.prod(shape))
        buf = (ctypes.c_char * (n * img.sample)).from_address(img.data)
        arr = np.frombuffer(bytes(buf), dtype=DTYPES[img.sample]).reshape(shape).copy()
        meta = {f: getattr(img, f) for f, _ in Image._fields_ if f != "data"}
        self.lib.scalon_image_free(ctypes.byref(img))
        return arr, meta

    def write(self, path, array, fmt="auto", sample=0, resolution=None):
        """array of shape (pages, rows, columns, channels)."""
        a = np.ascontiguousarray(array)
        sample_of = {np.dtype(v): k for k, v in DTYPES.items()}
        img = Image(width=a.shape[2], height=a.shape[1], channels=a.shape[3], pages=a.shape[0],
                    sample=sample_of[a.dtype], data=a.ctypes.data)
        if resolution is not None:
            img.resolution_unit, img.x_resolution, img.y_resolution = resolution
        err = Error()
        opts = Options(FORMATS[fmt], sample, -1)
        r = self.lib.scalon_image_write(str(path).encode(), ctypes.byref(img), ctypes.byref(opts),
                                        ctypes.byref(err))
        if r != 0:
            raise OSError(err.status, err.text.decode())


@pytest.fixture(scope="module")
def files(lib):
    return Files(lib)


def png_chunks(path):
    data = path.read_bytes()
    pos, chunks = 8, {}
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunks.setdefault(kind.decode("latin-1"), data[pos + 8:pos + 8 + length])
        pos += 12 + length
    return chunks


def to_rgba(a, full):
    """Any channel count as RGBA (grey to three colours, no alpha as opaque)."""
    c = a.shape[-1]
    grey_or_rgb = a[..., :1].repeat(3, -1) if c <= 2 else a[..., :3]
    alpha = a[..., -1:] if c in (2, 4) else np.full(a.shape[:-1] + (1,), full, a.dtype)
    return np.concatenate([grey_or_rgb, alpha], -1)


PNGSUITE_FILES = sorted(p.name for p in PNGSUITE.glob("*.png") if not p.name.startswith("x"))


@pytest.mark.parametrize("name", PNGSUITE_FILES)
def test_pngsuite_against_opencv(files, name):
    path = PNGSUITE / name
    chunks = png_chunks(path)
    depth, colour = chunks["IHDR"][8], chunks["IHDR"][9]
    got, meta = files.read(path)
    alpha = colour in (4, 6) or "tRNS" in chunks
    want_channels = {0: 1, 2: 3, 3: 3, 4: 2, 6: 4}[colour] + (1 if "tRNS" in chunks and colour in (0, 2, 3) else 0)
    assert meta["channels"] == want_channels
    assert meta["bits"] == depth
    assert meta["sample"] == (U16 if depth == 16 else U8)
    assert meta["palette"] == (colour == 3)
    ref = cv2.imread(str(path), cv2.IMREAD_UNCHANGED)
    if ref.ndim == 2:
        ref = ref[..., None]
    if ref.shape[-1] >= 3:
        ref = ref[..., [2, 1, 0] + ([3] if ref.shape[-1] == 4 else [])]
    full = 65535 if depth == 16 else 255
    if ref.dtype != got.dtype:
        pytest.skip(f"OpenCV reads {name} as {ref.dtype}")
    if not alpha:
        # OpenCV keeps no alpha that the file lacks; compare the colours.
        np.testing.assert_array_equal(to_rgba(got[0], full)[..., :3], to_rgba(ref, full)[..., :3])
    elif ref.shape[-1] in (2, 4):
        np.testing.assert_array_equal(to_rgba(got[0], full), to_rgba(ref, full))
    else:
        # OpenCV drops a tRNS colour; the colours still agree.
        np.testing.assert_array_equal(to_rgba(got[0], full)[..., :3], to_rgba(ref, full)[..., :3])
    if "pHYs" in chunks:
        x, y, unit = struct.unpack(">IIB", chunks["pHYs"])
        assert (meta["x_resolution"], meta["y_resolution"]) == (x, y)
        assert meta["resolution_unit"] == (2 if unit == 1 else 1)


@pytest.mark.parametrize("name", ["basn0g01.png", "basn0g02.png", "basn0g04.png"])
def test_low_depth_grey_scaled_to_full_range(files, name):
    depth = int(name[6:8])
    got, _ = files.read(PNGSUITE / name)
    levels = set(np.unique(got).tolist())
    # Every level L of the file is L * 255 / (2^depth - 1), an exact multiple.
    step = 255 // (2 ** depth - 1)
    assert levels <= set(range(0, 256, step)) and len(levels) > 1


def test_grey_plane_of_eight_bit_png_is_the_programs_plane(lib, files):
    for name in ["basn2c08.png", "basn3p04.png", "basn0g02.png", "basn4a08.png"]:
        path = str(PNGSUITE / name).encode()
        w, h = ctypes.c_int(), ctypes.c_int()
        ptr = lib.read_image_to_gray(path, ctypes.byref(w), ctypes.byref(h))
        want = np.ctypeslib.as_array(ptr, shape=(h.value, w.value)).copy()
        ctypes.CDLL(None).free(ctypes.cast(ptr, ctypes.c_void_p))
        got, meta = files.read(PNGSUITE / name, grey=True)
        assert meta["sample"] == F32 and meta["channels"] == 1
        np.testing.assert_array_equal(got[0, ..., 0].view(np.uint32), want.view(np.uint32))


def test_grey_plane_of_sixteen_bit_rgb_is_the_luma_rule(files):
    got, _ = files.read(PNGSUITE / "basn2c16.png", grey=True)
    rgb = cv2.imread(str(PNGSUITE / "basn2c16.png"), cv2.IMREAD_UNCHANGED)[..., ::-1].astype(np.float64)
    luma = (0.299 * rgb[..., 0] + 0.587 * rgb[..., 1] + 0.114 * rgb[..., 2]).astype(np.float32)
    np.testing.assert_array_equal(got[0, ..., 0], luma / np.float32(65535))


def sample_image(shape, dtype, seed):
    rng = np.random.default_rng(seed)
    if np.issubdtype(dtype, np.integer):
        return rng.integers(0, np.iinfo(dtype).max, size=shape, endpoint=True).astype(dtype)
    return (rng.standard_normal(shape) * 10).astype(dtype)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16])
@pytest.mark.parametrize("channels", [1, 2, 3, 4])
def test_png_written_as_opencv_and_pil_read_it(files, tmp_path, dtype, channels):
    a = sample_image((1, 13, 17, channels), dtype, channels)
    path = tmp_path / "out.png"
    files.write(path, a, resolution=(3, 300.0, 150.0))  # per inch
    ref = cv2.imread(str(path), cv2.IMREAD_UNCHANGED)
    ref = ref[..., None] if ref.ndim == 2 else ref
    if channels >= 3:
        ref = ref[..., [2, 1, 0] + ([3] if channels == 4 else [])]
    if channels == 2:
        # OpenCV gives grey and alpha as four channels.
        ref = ref[..., [0, 3]] if ref.shape[-1] == 4 else ref
    np.testing.assert_array_equal(ref, a[0])
    x, y, unit = struct.unpack(">IIB", png_chunks(path)["pHYs"])
    assert (x, y, unit) == (round(300 / 0.0254), round(150 / 0.0254), 1)
    back, meta = files.read(path)
    np.testing.assert_array_equal(back, a)
    assert meta["resolution_unit"] == 2 and meta["x_resolution"] == x


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float32, np.float64])
@pytest.mark.parametrize("channels,pages", [(1, 1), (3, 1), (4, 1), (2, 3), (1, 4)])
def test_tiff_written_as_tifffile_reads_it(files, tmp_path, dtype, channels, pages):
    a = sample_image((pages, 11, 19, channels), dtype, pages * 10 + channels)
    path = tmp_path / "out.tif"
    files.write(path, a, resolution=(4, 40.0, 20.0))  # per centimetre
    with tifffile.TiffFile(path) as tif:
        assert len(tif.pages) == pages
        for p, page in enumerate(tif.pages):
            got = page.asarray()
            np.testing.assert_array_equal(got.reshape(a[p].shape), a[p])
            assert got.dtype == dtype
            assert page.tags["ResolutionUnit"].value == 3
            assert page.tags["XResolution"].value == (40, 1)
    back, meta = files.read(path)
    np.testing.assert_array_equal(back, a)
    assert meta["x_resolution"] == 40 and meta["y_resolution"] == 20


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float32, np.float64])
@pytest.mark.parametrize("kw", [dict(tile=(16, 16)), dict(compression="zlib"),
                                dict(planarconfig="separate"), dict(tile=(32, 16), compression="zlib")])
def test_tiff_of_tifffile_read_sample_exact(files, tmp_path, dtype, kw):
    a = sample_image((3, 45, 37, 3), dtype, 7)
    path = tmp_path / "in.tif"
    # tifffile takes separate planes as (pages, samples, rows, columns).
    planar = kw.get("planarconfig") == "separate"
    tifffile.imwrite(path, a.transpose(0, 3, 1, 2) if planar else a, photometric="rgb", **kw)
    back, meta = files.read(path)
    assert meta["pages"] == 3
    np.testing.assert_array_equal(back, a)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float32, np.float64])
@pytest.mark.parametrize("shape,image_shape", [
    ((9, 7), (1, 9, 7, 1)), ((9, 7, 3), (1, 9, 7, 3)), ((5, 9, 7), (5, 9, 7, 1)),
    ((2, 9, 7, 4), (2, 9, 7, 4))])
def test_npy_both_ways_with_numpy(files, tmp_path, dtype, shape, image_shape):
    a = sample_image(shape, dtype, 3)
    path = tmp_path / "a.npy"
    np.save(path, a)
    back, meta = files.read(path)
    assert back.shape == image_shape
    np.testing.assert_array_equal(back.reshape(shape), a)
    np.save(path, np.asfortranarray(a))
    np.testing.assert_array_equal(files.read(path)[0].reshape(shape), a)
    out = tmp_path / "b.npy"
    files.write(out, back)
    again = np.load(out)
    assert again.shape == shape and again.dtype == dtype
    np.testing.assert_array_equal(again, a)


@pytest.mark.parametrize("descr,dtype", [("u2", np.uint16), ("f4", np.float32), ("f8", np.float64),
                                         ("u1", np.uint8)])
def test_big_endian_npy_written_byte_by_byte(files, tmp_path, descr, dtype):
    values = sample_image((3, 5), dtype, 11)
    # The bytes of each value most significant first, taken from its native
    # little-endian bytes reversed one by one.
    raw = b"".join(v.tobytes()[::-1] for v in values.ravel())
    assert values.dtype.byteorder in "=<|"
    header = f"{{'descr': '>{descr}', 'fortran_order': False, 'shape': (3, 5), }}"
    header += " " * (128 - 10 - len(header) - 1) + "\n"
    path = tmp_path / "be.npy"
    path.write_bytes(b"\x93NUMPY\x01\x00" + struct.pack("<H", len(header)) + header.encode() + raw)
    got, _ = files.read(path)
    np.testing.assert_array_equal(got[0, ..., 0], values)


def test_jpeg_and_pnm_against_opencv(files, tmp_path):
    rng = np.random.default_rng(5)
    colour = cv2.GaussianBlur(rng.integers(0, 256, (40, 56, 3)).astype(np.uint8), (5, 5), 2)
    grey = colour[..., 0].copy()
    cases = [("c.jpg", colour, 3), ("g.jpg", grey, 1), ("c.ppm", colour, 3), ("g.pgm", grey, 1),
             ("g16.pgm", (grey.astype(np.uint16) * 257 + 3), 1)]
    for name, img, channels in cases:
        path = tmp_path / name
        assert cv2.imwrite(str(path), img)
        got, meta = files.read(path)
        ref = cv2.imread(str(path), cv2.IMREAD_UNCHANGED)
        ref = ref[..., None] if ref.ndim == 2 else ref[..., ::-1]
        assert meta["channels"] == channels, name
        np.testing.assert_array_equal(got[0], ref, err_msg=name)


def test_pnm_text_forms_and_maxval(files, tmp_path):
    path = tmp_path / "t.pgm"
    path.write_text("P2\n# a comment\n3 2\n15\n0 1 2\n13 14 15\n")
    got, meta = files.read(path)
    assert meta["sample"] == U8 and meta["bits"] == 4
    # maxval 15 to 255: each level times 17 exactly.
    np.testing.assert_array_equal(got[0, ..., 0], np.array([[0, 17, 34], [221, 238, 255]]))
    path = tmp_path / "t.ppm"
    path.write_text("P3 1 1 65535 1 2 65535\n")
    got, meta = files.read(path)
    assert meta["sample"] == U16
    np.testing.assert_array_equal(got.ravel(), [1, 2, 65535])


def test_refusals_with_their_texts_and_nothing_written(files, tmp_path):
    path = tmp_path / "words.png"
    path.write_text("not an image at all")
    with pytest.raises(OSError, match=r"not an image of a kind read \(PNG, TIFF, NPY, JPEG, PGM/PPM\)"):
        files.read(path)
    jpeg = tmp_path / "photo.jpg"
    cv2.imwrite(str(jpeg), np.zeros((8, 8, 3), np.uint8))
    assert files.read(jpeg)[1]["kind"] == 4
    a = np.zeros((2, 4, 4, 1), np.uint8)
    for name, fmt, text in [("x.tif", "png", "extension asks for TIFF, not PNG"),
                            ("x.png", "auto", "a PNG file holds one page"),
                            ("x.raw", "auto", "no format given")]:
        with pytest.raises(OSError, match=text):
            files.write(tmp_path / name, a, fmt)
        assert not (tmp_path / name).exists()
    with pytest.raises(OSError, match="8 or 16 bits"):
        files.write(tmp_path / "f.png", a[:1], "png", F32)
    for header, text in [("{'descr': '<f4', 'fortran_order': False, 'shape': (4), }", "without its comma"),
                         ("{'x': \"'descr': '<f4'\", 'fortran_order': False, 'shape': (2, 2)}", "other than")]:
        p = tmp_path / "bad.npy"
        h = header + "\n"
        p.write_bytes(b"\x93NUMPY\x01\x00" + struct.pack("<H", len(h)) + h.encode() + bytes(64))
        with pytest.raises(OSError, match=text):
            files.read(p)
    assert sorted(os.listdir(tmp_path)) == ["bad.npy", "photo.jpg", "words.png"]


def test_depth_override_uses_the_level_rule(files, tmp_path):
    a = np.array([0, 1, 128, 255], np.uint8).reshape(1, 1, 4, 1)
    files.write(tmp_path / "a.png", a, "png", U16)
    got, meta = files.read(tmp_path / "a.png")
    assert meta["sample"] == U16
    # L/255 in float, then floor(65535 v + 0.5): 257 L.
    np.testing.assert_array_equal(got.ravel(), [0, 257, 128 * 257, 65535])
    f = np.array([0.5, -1.0, np.nan, 0.2], np.float32).reshape(1, 1, 4, 1)
    files.write(tmp_path / "b.png", f)
    got, meta = files.read(tmp_path / "b.png")
    assert meta["sample"] == U8
    want = np.clip(np.floor((f.ravel() * np.float32(255)).astype(np.float64) + 0.5), 0, 255)
    np.testing.assert_array_equal(got.ravel(), np.nan_to_num(want, nan=0))


@pytest.mark.parametrize("kind", ["tiff", "png"])
def test_fifo_input_through_a_temporary_copy(files, tmp_path, monkeypatch, kind):
    a = sample_image((2 if kind == "tiff" else 1, 8, 9, 3), np.uint16, 2)
    src = tmp_path / f"src.{'tif' if kind == 'tiff' else 'png'}"
    files.write(src, a)
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    temp = tmp_path / "tmp"
    temp.mkdir()
    monkeypatch.setenv("TMPDIR", str(temp))
    feeder = threading.Thread(target=lambda: fifo.write_bytes(src.read_bytes()))
    feeder.start()
    got, meta = files.read(fifo)
    feeder.join()
    np.testing.assert_array_equal(got, a)
    assert os.listdir(temp) == []
    # With TMPDIR a folder that does not exist, the copy's failure is named.
    monkeypatch.setenv("TMPDIR", str(tmp_path / "none"))
    feeder = threading.Thread(target=lambda: fifo.write_bytes(src.read_bytes()))
    feeder.start()
    with pytest.raises(OSError, match="while copying the stream to a temporary file"):
        files.read(fifo)
    feeder.join()


def test_one_reading_of_a_fifo_gives_image_and_grey(lib, files, tmp_path):
    """scalon_image_read_with_grey reads a stream once for both."""
    lib.scalon_image_read_with_grey.argtypes = [ctypes.c_char_p, ctypes.POINTER(Image),
                                                ctypes.POINTER(Image), ctypes.POINTER(Error)]
    src = PNGSUITE / "basn2c08.png"
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    feeder = threading.Thread(target=lambda: fifo.write_bytes(src.read_bytes()))
    feeder.start()
    img, grey, err = Image(), Image(), Error()
    r = lib.scalon_image_read_with_grey(str(fifo).encode(), ctypes.byref(img), ctypes.byref(grey),
                                        ctypes.byref(err))
    feeder.join()
    assert r == 0, err.text
    assert (img.channels, img.sample, grey.channels, grey.sample) == (3, U8, 1, F32)
    n = grey.width * grey.height
    got = np.ctypeslib.as_array(ctypes.cast(grey.data, ctypes.POINTER(ctypes.c_float)), (n,)).copy()
    lib.scalon_image_free(ctypes.byref(img))
    lib.scalon_image_free(ctypes.byref(grey))
    want, _ = files.read(src, grey=True)
    np.testing.assert_array_equal(got.view(np.uint32), want.ravel().view(np.uint32))
