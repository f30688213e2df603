"""PNG files: the grey plane and the levels as the library reads them, the
programs' output file, paths of every kind, and failures as exceptions with
nothing on standard error."""

import errno
import os
import struct
import zlib

import numpy as np
import pytest

import scalon
from conftest import PNGSUITE, assert_same_bits, random_image


@pytest.mark.parametrize(
    "name,channels",
    [("basn0g08.png", 1), ("basn4a08.png", 2), ("basn2c08.png", 3), ("basn6a08.png", 4),
     ("basn3p08.png", 1), ("basn0g16.png", 1), ("basn2c16.png", 3), ("basn0g04.png", 1)],
)
def test_grey_plane_is_the_luma_of_the_levels(name, channels):
    levels = scalon.read_png_levels(PNGSUITE / name)
    assert levels.dtype == np.uint8 and levels.shape == (32, 32, channels)
    grey = scalon.read_png(PNGSUITE / name)
    assert grey.dtype == np.float32 and grey.shape == (32, 32)
    L = levels.astype(np.float64)
    if channels >= 3:
        luma = (0.299 * L[..., 0] + 0.587 * L[..., 1] + 0.114 * L[..., 2]).astype(np.float32)
    else:
        luma = L[..., 0].astype(np.float32)
    assert_same_bits(grey, luma / np.float32(255))


def png_bytes(levels):
    """A plain (non-interlaced) 8-bit PNG of a (rows, columns, channels) uint8 array."""
    rows, cols, channels = levels.shape
    colour_type = {1: 0, 2: 4, 3: 2, 4: 6}[channels]

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\0" + levels[y].tobytes() for y in range(rows))
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", cols, rows, 8, colour_type, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


@pytest.mark.parametrize("channels", [1, 2, 3, 4])
def test_levels_come_in_rows_columns_channels_order(tmp_path, channels):
    rng = np.random.default_rng(channels)
    levels = rng.integers(0, 256, size=(5, 9, channels), dtype=np.uint8)
    (tmp_path / "c.png").write_bytes(png_bytes(levels))
    got = scalon.read_png_levels(tmp_path / "c.png")
    assert got.dtype == np.uint8 and np.array_equal(got, levels)


def test_low_bit_depths_are_not_stretched():
    levels = scalon.read_png_levels(PNGSUITE / "basn0g02.png")
    assert levels.max() == 3 and set(np.unique(levels)) <= {0, 1, 2, 3}


def test_write_png_round_trips_levels_and_rounds_half_up(tmp_path):
    rows, cols = 5, 7
    levels = (np.arange(rows * cols) * 7 % 256).reshape(rows, cols).astype(np.float32)
    plane = levels / np.float32(255)
    plane[0, 0], plane[0, 1], plane[0, 2] = -0.5, 2.0, np.nan       # clamped, NaN gives 0
    plane[1, 0] = np.float32(0.5 / 255)                            # 0.5 rounds up to 1
    scalon.write_png(tmp_path / "p.png", plane)
    got = scalon.read_png_levels(tmp_path / "p.png")
    assert got.shape == (rows, cols, 1)
    want = levels.astype(np.uint8)
    want[0, 0], want[0, 1], want[0, 2], want[1, 0] = 0, 255, 0, 1
    assert np.array_equal(got[..., 0], want)
    # Adam7-interlaced, no text chunks.
    data = (tmp_path / "p.png").read_bytes()
    assert data[28] == 1  # interlace method: Adam7
    assert b"IHDR" in data and b"IEND" in data and b"tEXt" not in data


def test_rescaled_output_maps_the_range_to_0_to_0_9(tmp_path):
    plane = np.array([[-2.0, 0.0, 2.0, np.nan]], np.float32)
    assert_same_bits(scalon.linear_conversion(plane),
                     np.array([[0.0, 0.45, 0.9, np.nan]], np.float32))
    scalon.write_png(tmp_path / "r.png", plane, rescale=True)
    assert np.array_equal(scalon.read_png_levels(tmp_path / "r.png")[0, :, 0], [0, 115, 230, 0])


def test_paths_of_every_kind(tmp_path, monkeypatch):
    plane = random_image(6, 4, seed=1)
    for path in (str(tmp_path / "s.png"), tmp_path / "p.png", os.fsencode(tmp_path / "b.png"),
                 tmp_path / "naïve ø.png"):
        scalon.write_png(path, plane)
        assert scalon.read_png(path).shape == (6, 4)
    # "-" names a file here, not a standard stream.
    monkeypatch.chdir(tmp_path)
    scalon.write_png("-", plane)
    assert (tmp_path / "-").stat().st_size > 0
    assert_same_bits(scalon.read_png("-"), scalon.read_png(tmp_path / "p.png"))


@pytest.mark.parametrize(
    "name,expected,reason",
    [("missing.png", FileNotFoundError, "No such file or directory"),
     ("text.png", OSError, "not a PNG file"),
     ("truncated.png", OSError, None),      # libpng's own text
     ("damaged.png", OSError, None),
     (".", OSError, "Is a directory")],
)
def test_unreadable_files_raise_the_library_text_and_print_nothing(tmp_path, capfd, name,
                                                                   expected, reason):
    png = (PNGSUITE / "basn0g08.png").read_bytes()
    damaged = bytearray(png)
    damaged[len(png) // 2] ^= 0x5A
    (tmp_path / "text.png").write_text("not an image\n")
    (tmp_path / "truncated.png").write_bytes(png[:70])
    (tmp_path / "damaged.png").write_bytes(bytes(damaged))
    path = tmp_path / name
    prefix = f'could not read "{os.fsdecode(os.fsencode(path))}": '
    for read in (scalon.read_png, scalon.read_png_levels):
        with pytest.raises(expected) as info:
            read(path)
        text = str(info.value)
        assert text.startswith(prefix) and len(text) > len(prefix)
        if reason is not None:
            assert text == prefix + reason
    if name == "missing.png":
        assert info.value.errno == errno.ENOENT
    assert capfd.readouterr() == ("", "")


def test_a_name_that_is_not_utf8_is_quoted_as_fsdecode_gives_it(tmp_path, capfd):
    name = os.fsencode(tmp_path) + b"/\xff\xfe missing.png"
    with pytest.raises(FileNotFoundError) as info:
        scalon.read_png(name)
    assert str(info.value) == f'could not read "{os.fsdecode(name)}": No such file or directory'
    with pytest.raises(OSError) as info:
        scalon.write_png(name + b"/x.png", np.zeros((2, 2), np.float32))
    assert os.fsdecode(name) in str(info.value)
    assert capfd.readouterr() == ("", "")


def test_unwritable_files_raise_the_library_text_and_print_nothing(tmp_path, capfd):
    plane = random_image(3, 3, seed=1)
    for path, err in ((tmp_path / "no such folder" / "x.png", errno.ENOENT),
                      (tmp_path, errno.EISDIR)):
        with pytest.raises(OSError) as info:
            scalon.write_png(path, plane)
        assert str(info.value) == f'could not write "{path}": {os.strerror(err)}'
        assert info.value.errno == err
    if os.path.exists("/dev/full"):
        with pytest.raises(OSError) as info:
            scalon.write_png("/dev/full", plane)
        assert str(info.value).startswith('could not write "/dev/full": ')
    with pytest.raises(ValueError):
        scalon.write_png(tmp_path / "x.png", np.zeros((2, 3, 3), np.float32))
    assert capfd.readouterr() == ("", "")
    assert list(tmp_path.iterdir()) == []
