"""channel_axis: each channel of a colour image, in any position and inside a
stack, smoothed bit for bit as the same plane given alone; the warning for
an array that looks like colour; the axes that are refused."""

import warnings

import numpy as np
import pytest

import scalon
from conftest import assert_same_bits

METHODS = [
    ("dct", lambda a, **kw: scalon.dct(a, 1.7, **kw)),
    ("dft", lambda a, **kw: scalon.dft(a, 2.2, **kw)),
    ("sampled_kernel", lambda a, **kw: scalon.sampled_kernel(a, 1.3, 3, **kw)),
    ("lindeberg", lambda a, **kw: scalon.lindeberg(a, 0.9, 0.5, **kw)),
]

# (shape, channel_axis, dtype): colour last, first, between rows and columns,
# a stack of colour images, channels before the rows of a stack, integer
# samples (scaled per channel as a plane alone is).
LAYOUTS = [
    ((23, 31, 3), -1, np.float32),
    ((23, 31, 3), 2, np.float64),
    ((4, 23, 31), 0, np.float32),
    ((23, 3, 31), 1, np.float32),
    ((2, 17, 19, 4), -1, np.float32),
    ((2, 2, 17, 19), 1, np.uint16),
    ((17, 19, 2), -1, np.uint8),
    ((1, 31, 3), -1, np.float32),
    ((23, 1, 4), 2, np.float32),
]


def sample(shape, dtype, seed):
    rng = np.random.default_rng(seed)
    if np.dtype(dtype).kind == "u":
        return rng.integers(0, np.iinfo(dtype).max, size=shape, endpoint=True).astype(dtype)
    return rng.random(shape).astype(dtype)


def planes(a, axis):
    """(index, plane) for every plane: each channel of each image of the stack."""
    moved = np.moveaxis(a, axis, -3)
    for index in np.ndindex(moved.shape[:-2]):
        yield index, moved[index]


@pytest.mark.parametrize("method,fn", METHODS, ids=[m for m, _ in METHODS])
@pytest.mark.parametrize("shape,axis,dtype", LAYOUTS,
                         ids=[f"{s}-{ax}-{np.dtype(d).name}" for s, ax, d in LAYOUTS])
def test_each_channel_is_the_plane_smoothed_alone(method, fn, shape, axis, dtype):
    a = sample(shape, dtype, seed=len(shape) * 10 + axis)
    got = fn(a, channel_axis=axis)
    assert got.shape == a.shape and got.dtype == np.float32 and got.flags.c_contiguous
    moved_got = np.moveaxis(got, axis, -3)
    for index, plane in planes(a, axis):
        assert_same_bits(moved_got[index], fn(np.ascontiguousarray(plane)))


@pytest.mark.parametrize("method,fn", METHODS, ids=[m for m, _ in METHODS])
def test_out_threads_and_views_with_a_channel_axis(method, fn):
    a = sample((21, 26, 3), np.float32, seed=4)
    want = fn(a, channel_axis=-1)
    out = np.full(a.shape, np.nan, np.float32)
    assert fn(a, channel_axis=-1, out=out, threads=3) is out
    assert_same_bits(out, want)
    # A strided view (every other column) and the input itself as out=.
    wide = np.zeros((21, 52, 3), np.float32)
    wide[:, ::2] = a
    assert_same_bits(fn(wide[:, ::2], channel_axis=-1), want)
    b = a.copy()
    assert fn(b, channel_axis=2, out=b) is b
    assert_same_bits(b, want)
    # Negative strides.
    flipped = fn(a[::-1, ::-1], channel_axis=-1)
    for c in range(3):
        assert_same_bits(flipped[..., c], fn(np.ascontiguousarray(a[::-1, ::-1, c])))


def test_progress_counts_every_channel():
    a = sample((2, 16, 18, 3), np.float32, seed=8)
    steps, _ = scalon.lindeberg_steps(1.0, 0.5)
    seen = []
    scalon.lindeberg(a, 1.0, 0.5, channel_axis=-1, progress=lambda d, t: seen.append((d, t)))
    assert seen[-1] == (6 * steps, 6 * steps) and len(seen) == 6 * steps // 4


@pytest.mark.parametrize("shape", [(40, 30, 3), (40, 30, 4), (2, 40, 30, 3)])
def test_an_array_that_looks_like_colour_warns_and_names_channel_axis(shape):
    a = sample(shape, np.float32, seed=len(shape))
    with pytest.warns(scalon.ChannelAxisWarning, match="channel_axis=-1") as record:
        got = scalon.dct(a, 1.0)
    # Reported at the caller's line; the meaning stays a stack of narrow
    # images (the first of them here smoothed alone).
    assert len(record) == 1 and record[0].filename == __file__
    first = a.reshape(-1, *shape[-2:])[0]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", scalon.ChannelAxisWarning)
        assert_same_bits(got.reshape(-1, *shape[-2:])[0], scalon.dct(first, 1.0))
    # channel_axis silences it, and so does the warning's category.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        scalon.sampled_kernel(a, 1.0, channel_axis=-1)
        warnings.filterwarnings("ignore", category=scalon.ChannelAxisWarning)
        scalon.lindeberg(a, 1.0)


@pytest.mark.parametrize("shape", [(40, 3), (3, 40), (40, 30, 5), (3, 40, 30), (40, 30, 2)])
def test_other_shapes_do_not_warn(shape):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        scalon.dft(np.zeros(shape, np.float32), 1.0)


@pytest.mark.parametrize(
    "shape,axis,exc,text",
    [
        ((8, 9), 0, ValueError, "channel_axis needs an array of at least 3 dimensions"),
        ((8, 9, 3), 3, ValueError, r"\(-3 to 2\), not 3"),
        ((8, 9, 3), -4, ValueError, r"\(-3 to 2\), not -4"),
        ((8, 9, 3), 1.0, TypeError, ""),
        ((8, 9, 3), True, TypeError, "channel_axis must be an axis"),
        ((8, 9, 3), "last", TypeError, ""),
    ],
)
def test_axes_the_image_does_not_have_are_refused(shape, axis, exc, text):
    with pytest.raises(exc, match=text):
        scalon.dct(np.zeros(shape, np.float32), 1.0, channel_axis=axis)


# Colour planes large enough (a million samples and more) that the binding
# spreads its channel copies over threads by rows: the interleaved path
# (3 and 4 channels, a stack), rows read bottom up, columns right to left
# (the general path), and fewer rows than threads.
def _flip_rows(a):
    return a[::-1]


def _flip_columns(a):
    return a[:, ::-1]


LARGE = [
    ((600, 601, 3), -1, None),
    ((2, 300, 611, 4), -1, None),
    ((600, 601, 3), -1, _flip_rows),
    ((600, 601, 3), -1, _flip_columns),
    ((3, 120001, 3), -1, None),
]


@pytest.mark.parametrize("threads", [0, 1, 5])
@pytest.mark.parametrize("shape,axis,view", LARGE,
                         ids=[f"{s}-{v.__name__ if v else 'plain'}" for s, _, v in LARGE])
def test_large_colour_planes_copied_by_threads(shape, axis, view, threads):
    a = sample(shape, np.float32, seed=shape[-1] + len(shape))
    if view is not None:
        a = view(a)

    def fn(x, **kw):
        return scalon.sampled_kernel(x, 1.3, 3, threads=threads, **kw)

    got = fn(a, channel_axis=axis)
    moved_got = np.moveaxis(got, axis, -3)
    for index, plane in planes(a, axis):
        assert_same_bits(moved_got[index], fn(np.ascontiguousarray(plane)))
