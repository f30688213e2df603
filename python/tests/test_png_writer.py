"""Files of the PNG writer read by independent decoders: OpenCV and PIL see
the quantised levels of the plane, for awkward sizes and for images of
several deflate pieces (256 KiB of filtered rows each)."""

import numpy as np
import pytest

import scalon
from conftest import random_image

cv2 = pytest.importorskip("cv2")
Image = pytest.importorskip("PIL.Image")


def quantised(plane):
    """The levels printImage writes: x*255 in float32, then floor(v + 0.5)
    in double, clamped to 0..255."""
    v = (np.asarray(plane, dtype=np.float32) * np.float32(255)).astype(np.float64)
    return np.clip(np.floor(v + 0.5), 0, 255).astype(np.uint8)


def smooth_and_noisy(rows, cols, seed):
    """Ramps, flat areas and noise, so that every row filter is chosen."""
    y, x = np.mgrid[0:rows, 0:cols]
    plane = ((x * 3 + y * 5) % 256) / 255.0
    noise = random_image(rows, cols, seed)
    plane = np.where((x // 7 + y // 5) % 3 == 0, noise, plane)
    plane[(x // 11) % 4 == 1] = 0.5
    return plane.astype(np.float32)


@pytest.mark.parametrize("rows, cols", [(1, 1), (1, 300), (300, 1), (7, 9), (3, 4097),
                                        (517, 1031), (1, 2 * 262144 - 3)])
def test_decoders_see_the_written_levels(tmp_path, rows, cols):
    plane = smooth_and_noisy(rows, cols, rows * 7 + cols)
    plane[0, 0] = -0.25  # clamped to 0
    path = tmp_path / "out.png"
    scalon.write_png(path, plane)
    want = quantised(plane)
    got_cv = cv2.imread(str(path), cv2.IMREAD_UNCHANGED)
    assert got_cv is not None and got_cv.dtype == np.uint8
    np.testing.assert_array_equal(got_cv, want)
    with Image.open(path) as im:
        assert im.mode == "L" and im.info.get("interlace") == 1
        np.testing.assert_array_equal(np.asarray(im), want)


def test_every_compression_level_gives_the_same_pixels(tmp_path, run_program):
    """scalon smooth --compression 0-9 and fast: OpenCV and PIL read the
    pixels of the default level back, from an image of several pieces."""
    plane = smooth_and_noisy(700, 900, 5)
    src = tmp_path / "in.png"
    scalon.write_png(src, plane)
    want = None
    for level in [None, *map(str, range(10)), "fast"]:
        out = tmp_path / f"out_{level}.png"
        extra = [] if level is None else ["--compression", level]
        r = run_program("scalon", "smooth", "dct", str(src), "--sigma", "1.5", "-o", str(out),
                        *extra)
        assert r.returncode == 0, r.stderr
        got_cv = cv2.imread(str(out), cv2.IMREAD_UNCHANGED)
        with Image.open(out) as im:
            got_pil = np.asarray(im)
        if want is None:
            want = got_pil
        np.testing.assert_array_equal(got_cv, want)
        np.testing.assert_array_equal(got_pil, want)
    r = run_program("scalon", "smooth", "dct", str(src), "--sigma", "1.5", "-o",
                    str(tmp_path / "x.png"), "--compression", "11")
    assert r.returncode != 0 and b"--compression must be 0 to 9 or fast" in r.stderr


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16])
def test_compression_level_of_colour_and_16_bit_outputs(tmp_path, run_program, dtype):
    """--compression reaches every PNG output, colour and 16-bit ones through
    libpng: the same pixels at each level, stored (level 0) the largest file;
    a level for a TIFF output is refused with nothing written."""
    full = np.iinfo(dtype).max
    rgb = (np.stack([smooth_and_noisy(120, 170, s) for s in (1, 2, 3)], axis=-1) * full)
    src = tmp_path / "in.png"
    scalon.write(src, rgb.astype(dtype))
    sizes, want = {}, None
    for level in [None, "0", "9", "fast"]:
        out = tmp_path / f"out_{level}.png"
        extra = [] if level is None else ["--compression", level]
        r = run_program("scalon", "smooth", "sampled-kernel", str(src), "--sigma", "1", "-o",
                        str(out), *extra)
        assert r.returncode == 0, r.stderr
        got = cv2.imread(str(out), cv2.IMREAD_UNCHANGED)
        assert got.dtype == dtype and got.shape == rgb.shape
        want = got if want is None else want
        np.testing.assert_array_equal(got, want)
        sizes[level] = out.stat().st_size
    assert sizes["0"] > max(sizes[None], sizes["9"], sizes["fast"])
    r = run_program("scalon", "smooth", "dct", str(src), "--sigma", "1", "-o",
                    str(tmp_path / "x.tif"), "--compression", "3")
    assert r.returncode == 2 and b"--compression applies to PNG outputs only" in r.stderr
    assert not (tmp_path / "x.tif").exists()
