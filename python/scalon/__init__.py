"""Exact Gaussian smoothing of images by four methods, for NumPy arrays.

Images are arrays of shape ``(rows, columns)``; a stack of shape
``(..., rows, columns)`` is smoothed image by image. Every function gives
the same bits as the C++ library function of the same name and as the
programs (``scalon_dct``, ``demo_scalon_dct``, ...).

Channels: ``channel_axis`` (as in scikit-image) names the axis that holds
the channels of a colour image, e.g. ``channel_axis=-1`` for an RGB array
of shape ``(rows, columns, 3)``. Each channel is smoothed as a plane of its
own, bit for bit as that plane given alone; the other axes are a stack
(leading) and the rows and columns (the last two that remain). The default
``channel_axis=None`` has no channel axis: the last two axes are rows and
columns. An array of at least 3 dimensions whose last axis has 3 or 4
entries, smoothed without ``channel_axis``, gives a
:class:`ChannelAxisWarning`: it looks like colour and would be smoothed as
images 3 or 4 columns wide. Pass ``channel_axis=-1`` for colour; for a
stack of images that really are 3 or 4 columns wide, ignore the warning
with ``warnings.filterwarnings("ignore", category=scalon.ChannelAxisWarning)``.

Input arrays: a float32 C-contiguous array is used as it is, without a
copy (a read-only array is fine: it is only read). Any other array of real
numbers or bools is converted once to a float32 C-contiguous copy, scaled
as ``skimage.img_as_float32`` scales it: float64 values are rounded to the
nearest float32; unsigned integers are divided by their type's maximum
(uint8 by 255, uint16 by 65535), signed integers likewise with the minimum
clipped to -1, bools become 0.0 and 1.0. The division is rounded once
(where skimage multiplies by 1/255), so a uint8 array of levels gives
exactly the plane the programs read from a grey PNG of the same levels
(see :func:`read_png`). Complex, masked, object and text arrays raise
:class:`TypeError`; the type and the shape (at least 2 dimensions, rows
and columns within a C int) are checked before anything is converted or
copied. Float values are taken as they are: any finite value is accepted.

Parameters: sigma and gamma are real numbers (a text such as ``'2'`` raises
:class:`TypeError`), rounded to float32 like the programs' ``atof``
arguments; k is a whole number (``3`` or ``3.0``; ``2.5`` raises
:class:`ValueError`) within a C ``int``. The defaults are those of the
``scalon`` command: k = 3, gamma = 0.5. ``threads`` is the number of
threads of one call: 0 takes the library's default (the CPUs the process
may use that other work leaves free, or ``SCALON_NUM_THREADS``), n uses at
most n and at most the CPUs the machine has; the result is the same bits
for every count. The GIL is released while the library runs, so calls from
several Python threads run side by side.

``out=`` may name a writable float32 C-contiguous array of the image's shape
to fill; it may be the input array itself. The function returns it.

Long calls: on the main thread, Ctrl-C (KeyboardInterrupt) stops any of
the methods within a fraction of a second; ``out`` then holds an
unfinished result. ``progress=`` follows a call: an object with an
``update(n)`` method (a ``tqdm`` bar) is given the units done since its
last update, and its ``total`` when it has none; any other callable is
called as ``progress(done, total)``.

Files: :func:`read` and :func:`write` read and write PNG, TIFF and ``.npy``
files (and read JPEG and PGM/PPM) with their sample types, channels and
pages, as the ``scalon`` command does; :func:`read_png` and
:func:`write_png` are the eight programs' 8-bit grey reading and file.

Paths are ``str``, ``bytes`` or ``os.PathLike``; ``"-"`` names a file called
``-`` (the programs read it as standard input, these functions do not).

Refusals raise exceptions with a message for the caller:
:class:`ValueError` for sigma, gamma, k, N and shapes the method refuses
(``"sigma must be ≥ 0, not -1"``), :class:`MemoryError` when scratch
memory cannot be obtained, :class:`FileNotFoundError` or :class:`OSError`
for files that cannot be read or written.
"""

import math as _math
import numbers as _numbers
import operator as _operator
import os as _os
import threading as _threading
import warnings as _warnings
from typing import NamedTuple as _NamedTuple

import numpy as _np

from . import _scalon

__version__: str = _scalon.__version__

__all__ = [
    "dct",
    "dft",
    "sampled_kernel",
    "lindeberg",
    "read",
    "write",
    "read_png",
    "read_png_levels",
    "write_png",
    "linear_conversion",
    "semigroup",
    "Semigroup",
    "sampled_kernel_radius",
    "lindeberg_steps",
    "ChannelAxisWarning",
]

_INT_MAX = 2**31 - 1
_INT_MIN = -(2**31)

_METHODS = {
    "dct": _scalon.DCT,
    "dft": _scalon.DFT,
    "sampled_kernel": _scalon.SAMPLED_KERNEL,
    "lindeberg": _scalon.LINDEBERG,
}
_NAMES = {code: name for name, code in _METHODS.items()}


class ChannelAxisWarning(UserWarning):
    """An array that looks like colour (last axis of 3 or 4) smoothed without channel_axis."""


def _as_float32(a: _np.ndarray, order: str = "K") -> _np.ndarray:
    """The values of an array of numbers as float32, integers and bools scaled.

    As skimage.img_as_float32 scales them: unsigned integers over their
    type's maximum (uint8 v/255, uint16 v/65535), signed integers over
    theirs with the minimum clipped to -1, bools to 0 and 1; float arrays
    keep their values. The division is rounded once, so uint8 levels give
    exactly the plane the programs read from the same 8-bit levels.
    order="C" gives a C-contiguous result in the same single pass.
    """
    kind = a.dtype.kind
    if kind == "f":
        return a.astype(_np.float32, order=order, copy=False)
    if kind == "b":
        return a.astype(_np.float32, order=order)
    info = _np.iinfo(a.dtype)
    if a.dtype.itemsize <= 2:
        # Exact in float32: one division rounded to float32.
        v = _np.divide(a, _np.float32(info.max), dtype=_np.float32, order=order)
    else:
        v = _np.divide(a, float(info.max), dtype=_np.float64, order=order).astype(_np.float32)
    if kind == "i":
        _np.maximum(v, _np.float32(-1.0), out=v)
    return v


def _check_array(a, what: str = "image") -> None:
    """Refuses what is not an array of real numbers (TypeError)."""
    if isinstance(a, _np.ma.MaskedArray):
        raise TypeError(f"a masked array cannot be used as the {what}: fill it (a.filled(...)) first")
    if a.dtype.kind not in "biuf":
        raise TypeError(
            f"expected an {what} of real numbers or bools, not one of dtype {a.dtype}"
        )


def _channel_axis(shape, channel_axis):
    """The channel axis as a non-negative index, or None; ValueError for one the shape lacks."""
    if channel_axis is None:
        return None
    if isinstance(channel_axis, bool):
        raise TypeError(f"channel_axis must be an axis (an int) or None, not {channel_axis!r}")
    axis = _operator.index(channel_axis)
    ndim = len(shape)
    if ndim < 3:
        raise ValueError(
            "channel_axis needs an array of at least 3 dimensions (rows, columns and "
            f"channels), not one of shape {shape}"
        )
    if not -ndim <= axis < ndim:
        raise ValueError(
            f"channel_axis must be an axis of the image of shape {shape} "
            f"({-ndim} to {ndim - 1}), not {axis}"
        )
    return axis % ndim


def _warn_if_colour(shape, stacklevel: int) -> None:
    if len(shape) >= 3 and shape[-1] in (3, 4):
        _warnings.warn(
            f"an array of shape {shape} looks like a colour image but is smoothed as "
            f"{_math.prod(shape[:-2])} images of {shape[-2]} x {shape[-1]} samples; pass "
            "channel_axis=-1 to smooth each channel as an image, or ignore this warning "
            "(category scalon.ChannelAxisWarning) for a stack of images that narrow",
            ChannelAxisWarning,
            stacklevel=stacklevel + 1,
        )


def _as_planes(image) -> _np.ndarray:
    """The image as a float32, C-contiguous, aligned array (no copy if it is one).

    The type and the shape are checked before anything is converted or
    copied.
    """
    if isinstance(image, _np.ma.MaskedArray):
        _check_array(image)
    a = image if isinstance(image, _np.ndarray) else _np.asarray(image)
    _check_array(a)
    _check_shape(a.shape)
    if a.dtype != _np.float32:
        a = _as_float32(a, order="C")
    return _np.require(a, dtype=_np.float32, requirements=["C_CONTIGUOUS", "ALIGNED"])


def _check_shape(shape) -> None:
    if len(shape) < 2:
        raise ValueError(
            f"expected an image of shape (..., rows, columns), not one of shape {shape}"
        )
    rows, cols = shape[-2:]
    if rows > _INT_MAX or cols > _INT_MAX:
        raise ValueError(f"rows and columns must each fit a C int, not {rows} x {cols}")


def _real(value, name: str) -> float:
    """A real parameter (sigma, gamma) as a Python float; TypeError for text."""
    if isinstance(value, _np.ndarray) and value.ndim == 0 and value.dtype.kind in "biuf":
        value = value.item()
    if isinstance(value, (str, bytes)) or not isinstance(value, _numbers.Real):
        raise TypeError(f"{name} must be a real number, not {type(value).__name__} {value!r}")
    return float(value)


def _shown(x: float) -> str:
    """A parameter as the caller would write it: -1 rather than -1.0."""
    if x.is_integer() and abs(x) < 1e16:
        return str(int(x))
    return repr(x)


def _c_int(value, name: str) -> int:
    """A whole-number parameter (k, n) as an int within a C int.

    An integral float (3.0) is accepted; any other float raises ValueError,
    text and other objects TypeError.
    """
    if isinstance(value, _np.ndarray) and value.ndim == 0 and value.dtype.kind in "biuf":
        value = value.item()
    if isinstance(value, _numbers.Real) and not isinstance(value, _numbers.Integral):
        x = float(value)
        if not x.is_integer():
            raise ValueError(f"{name} must be a whole number such as 3 or 3.0, not {_shown(x)}")
        v = int(x)
    else:
        v = _operator.index(value)
    if not _INT_MIN <= v <= _INT_MAX:
        raise ValueError(f"{name} must lie within a C int (-2**31 to 2**31 - 1), not {v}")
    return v


def _threads(threads) -> int:
    t = _operator.index(threads)
    if not 0 <= t <= _INT_MAX:
        raise ValueError(f"threads must be 0 (the default) or a positive count, not {t}")
    return t


def _out_for(shape, out) -> _np.ndarray:
    if out is None:
        return _np.empty(shape, dtype=_np.float32)
    if not isinstance(out, _np.ndarray) or out.dtype != _np.float32:
        raise ValueError("out must be a float32 numpy array")
    if out.shape != tuple(shape):
        raise ValueError(f"out has shape {out.shape}, the image {tuple(shape)}")
    if not (out.flags.c_contiguous and out.flags.aligned and out.flags.writeable):
        raise ValueError("out must be writable, C-contiguous and aligned")
    return out


def _interruptible() -> bool:
    # Python runs signal handlers (KeyboardInterrupt) on the main thread only.
    return _threading.current_thread() is _threading.main_thread()


def _refusal(error: BaseException, method: int, sigma: float, k: int, gamma: float, shape):
    """The caller's message for a call the library refused (status in error.status)."""
    status = error.status
    name = _NAMES[method]
    s, g = _np.float32(sigma), _np.float32(gamma)
    if status == _scalon.BAD_SIGMA:
        if _math.isnan(sigma):
            need = "a number ≥ 0" if method == _scalon.SAMPLED_KERNEL else "a number"
            return ValueError(f"sigma must be {need}, not nan")
        return ValueError(f"sigma must be ≥ 0, not {_shown(sigma)}")
    if status == _scalon.BAD_GAMMA:
        return ValueError(f"gamma must lie in [0, 1], not {_shown(gamma)}")
    if status == _scalon.BAD_SIZE and method == _scalon.SAMPLED_KERNEL:
        return ValueError(
            f"the kernel radius trunc(k*sigma) must fit a C int; sigma = {_shown(sigma)} and "
            f"k = {k} give k*sigma = {float(s) * k:g}"
        )
    if status == _scalon.BAD_SIZE and method == _scalon.LINDEBERG:
        n = 4.0 * (1.0 + 8.0 * (1.0 - float(g) / 2.0) * float(s) ** 2)
        return ValueError(
            f"sigma = {_shown(sigma)} and gamma = {_shown(gamma)} need about {n:.3g} Lindeberg "
            "steps (4*trunc(1 + 8*(1 - gamma/2)*sigma**2)), more than a C int holds; use a "
            "smaller sigma or another method"
        )
    rows, cols = shape[-2:]
    if status == _scalon.NO_MEMORY:
        return MemoryError(f"not enough memory for scalon.{name} on an image of {rows} x {cols}")
    if status == _scalon.NO_PLAN:
        return RuntimeError(f"FFTW gave no plan for scalon.{name} on an image of {rows} x {cols}")
    if status == _scalon.BAD_SIZE:
        return ValueError(f"scalon.{name} cannot smooth an image of {rows} x {cols} samples")
    return RuntimeError(f"scalon.{name} was stopped on an image of {rows} x {cols}")


def _check_plane_size(a: _np.ndarray) -> None:
    if a.size == 0 and a.ndim >= 2 and _math.prod(a.shape[:-2]) > 0:
        raise ValueError(
            f"an image needs at least one row and one column, not shape {a.shape}"
        )


def _smooth(method: int, image, sigma, k, gamma, out, threads, progress, channel_axis,
            stacklevel: int = 3) -> _np.ndarray:
    sigma, gamma = _real(sigma, "sigma"), _real(gamma, "gamma")
    threads = _threads(threads)
    if isinstance(image, _np.ma.MaskedArray):
        _check_array(image)
    image = image if isinstance(image, _np.ndarray) else _np.asarray(image)
    _check_array(image)
    axis = _channel_axis(image.shape, channel_axis)
    if channel_axis is None:
        _warn_if_colour(image.shape, stacklevel)
    # Shapes are checked before anything is allocated for them.
    _check_shape(_np.moveaxis(image, axis, 0).shape if axis else image.shape)
    o = _out_for(image.shape, out)
    if axis:
        # The channels become the leading axis of a stack of strided views;
        # the binding copies each plane that is not one block in and out
        # around its call. Other sample types are converted once, in the
        # image's own layout.
        a = image
        if a.dtype != _np.float32 or not a.flags.aligned:
            a = _as_float32(a) if a.dtype != _np.float32 else a.copy()
        src, dst = _np.moveaxis(a, axis, 0), _np.moveaxis(o, axis, 0)
    else:
        src = _as_planes(image)
        dst = o
    _check_plane_size(src)
    # The library reads its input before it writes a sample only where the
    # output is the very same plane; a partial overlap reads a copy.
    if src is not dst and _np.may_share_memory(src, dst):
        same_view = (src.ctypes.data == dst.ctypes.data and src.shape == dst.shape
                     and src.strides == dst.strides)
        if not same_view:
            src = src.copy()
    try:
        _scalon.smooth(method, src, dst, sigma, k, gamma, threads, progress, _interruptible())
    except (ValueError, MemoryError, RuntimeError) as e:
        if not hasattr(e, "status"):
            raise
        raise _refusal(e, method, sigma, k, gamma, src.shape) from None
    return o


def dct(image, sigma: float, *, channel_axis=None, out=None, threads: int = 0,
        progress=None) -> _np.ndarray:
    """Gaussian smoothing in the DCT-II domain (mirrored borders, nothing wraps).

    Same bits as ``scalon_dct``. sigma is the standard deviation in samples;
    only sigma**2 is used (-2 acts as 2). A NaN sigma raises ValueError.
    channel_axis, out, threads and progress as described in :mod:`scalon`.
    """
    return _smooth(_scalon.DCT, image, sigma, 0, 0.0, out, threads, progress, channel_axis)


def dft(image, sigma: float, *, channel_axis=None, out=None, threads: int = 0,
        progress=None) -> _np.ndarray:
    """Gaussian smoothing in the DFT domain (periodic: what leaves one edge re-enters).

    Same bits as ``scalon_dft``. Only sigma**2 is used. A NaN sigma raises
    ValueError. channel_axis, out, threads and progress as described in
    :mod:`scalon`.
    """
    return _smooth(_scalon.DFT, image, sigma, 0, 0.0, out, threads, progress, channel_axis)


def sampled_kernel(image, sigma: float, k: int = 3, *, channel_axis=None, out=None,
                   threads: int = 0, progress=None) -> _np.ndarray:
    """Separable convolution with a sampled Gaussian cut off at trunc(k*sigma).

    Same bits as ``scalon_sampled_kernel``: weights normalised to sum 1,
    columns first, then rows, half-sample mirrored borders. sigma >= 0 is
    required (ValueError otherwise, as is a radius too large for an int);
    k (default 3) is a whole number, k = 0 copies the image, k < 0 gives
    zeros. channel_axis, out, threads and progress as described in
    :mod:`scalon`.
    """
    k = _c_int(k, "k")
    return _smooth(_scalon.SAMPLED_KERNEL, image, sigma, k, 0.0, out, threads, progress,
                   channel_axis)


def lindeberg(image, sigma: float, gamma: float = 0.5, *, channel_axis=None, out=None,
              threads: int = 0, progress=None) -> _np.ndarray:
    """Lindeberg's discrete scale-space: explicit diffusion to t = sigma**2/2.

    Same bits as ``scalon_lindeberg``: n = 4*trunc(1 + 8*(1 - gamma/2)*sigma**2)
    steps with a Laplacian blending the five-point (gamma, default 0.5) and
    the diagonal (1 - gamma) stencils, mirrored borders. gamma must lie in
    [0, 1] whenever a step is taken (ValueError otherwise).

    progress hears of every four steps; its units are the steps of the
    whole call (all planes of a stack). An exception it raises stops the
    call and propagates. channel_axis, out and threads as described in
    :mod:`scalon`.
    """
    return _smooth(_scalon.LINDEBERG, image, sigma, 0, gamma, out, threads, progress,
                   channel_axis)


def sampled_kernel_radius(sigma: float, k: int = 3) -> int:
    """The radius trunc(k*sigma) of :func:`sampled_kernel`, in samples (0 for k <= 0)."""
    k = _c_int(k, "k")
    sampled_kernel(_np.zeros((1, 1), _np.float32), sigma, k, threads=1)
    return max(0, _scalon.sampled_kernel_radius(_real(sigma, "sigma"), k))


def lindeberg_steps(sigma: float, gamma: float = 0.5):
    """(n, dt): the step count and time step of :func:`lindeberg` (n <= 0: no step)."""
    lindeberg(_np.zeros((1, 1), _np.float32), sigma, gamma, threads=1)
    return _scalon.lindeberg_steps(_real(sigma, "sigma"), _real(gamma, "gamma"))


# ---------------------------------------------------------------------------
# Files.


def _file_name(path) -> bytes:
    name = _os.fsencode(path)
    if b"\0" in name:
        raise ValueError("embedded null byte in the file name")
    # The library reads "-" as standard input and writes it as standard
    # output; here a name always means a file.
    if name == b"-":
        name = b"./-"
    return name


_SAMPLES = {_np.dtype(_np.uint8): 1, _np.dtype(_np.uint16): 2,
            _np.dtype(_np.float32): 4, _np.dtype(_np.float64): 8}


def read(path, *, grey: bool = False) -> _np.ndarray:
    """The samples of an image file, as the ``scalon`` command reads them.

    PNG (every colour type; 1 to 8 bits give uint8, the low depths scaled
    to the full range, palettes expanded; 16 bits give uint16), TIFF
    (uint8, uint16, float32, float64; every page), ``.npy`` (uint8, uint16,
    float32, float64), JPEG (uint8) and PGM/PPM; the kind is told by the
    file's first bytes, not by its name. The array is (rows, columns) for
    one grey page, (rows, columns, channels) for 2 to 4 channels (grey and
    alpha; RGB; RGBA) and has a leading pages axis for several pages, with
    the file's sample type: ``scalon.dct(scalon.read(path), sigma,
    channel_axis=-1)`` smooths exactly the planes ``scalon smooth dct`` does
    (integers scaled as the methods scale them: uint8 by 255, uint16 by
    65535).

    grey=True gives, as float32, the one grey plane a page that
    ``scalon smooth --grey`` and the eight programs read (for a PNG of 1 to
    8 bits the plane of :func:`read_png`). Raises FileNotFoundError when
    there is no such file, OSError when it cannot be read as an image of
    one of these kinds.
    """
    return _scalon.read_image(_file_name(path), bool(grey))


def write(path, image, *, format=None, dtype=None) -> None:
    """Writes an array as an image file, keeping its samples and channels.

    The format is the name's extension (``.png``, ``.tif``/``.tiff``,
    ``.npy``) unless ``format`` names one ("png", "png8", "png16", "tiff",
    "npy"; a format that contradicts the extension raises ValueError). The
    array is read as :func:`read` returns them: (rows, columns); (rows,
    columns, channels) when the last axis has 1 to 4 entries, else (pages,
    rows, columns); (pages, rows, columns, channels). Its samples are kept
    (uint8, uint16, float32, float64; TIFF and .npy hold all four, PNG
    uint8 and uint16), so ``scalon.write(p, scalon.read(q))`` writes the same
    samples. ``dtype`` asks for another sample type: each channel goes
    through its float plane and back with the output rule of that type
    (uint8 floor(255 v + 0.5), uint16 floor(65535 v + 0.5), clamped, NaN
    giving 0), as the command writes its results; a float array written as
    PNG without a dtype becomes uint8 that way. A PNG holds one page only.
    Raises OSError when the file cannot be written; a regular file is
    replaced whole or not at all.
    """
    if isinstance(image, _np.ma.MaskedArray):
        _check_array(image)
    a = image if isinstance(image, _np.ndarray) else _np.asarray(image)
    native = a.dtype.newbyteorder("=") if a.dtype.kind in "uf" else a.dtype
    if native not in _SAMPLES:
        raise TypeError(
            "scalon.write keeps uint8, uint16, float32 and float64 samples, not "
            f"{a.dtype}; convert the array first (for example a.astype(np.uint16))"
        )
    if a.ndim == 2:
        layout = (1, *a.shape, 1)
    elif a.ndim == 3:
        layout = (1, *a.shape) if 1 <= a.shape[2] <= 4 else (*a.shape, 1)
    elif a.ndim == 4 and 1 <= a.shape[3] <= 4:
        layout = a.shape
    else:
        raise ValueError(
            "expected an image of shape (rows, columns), (rows, columns, channels), (pages, "
            f"rows, columns) or (pages, rows, columns, channels), not {a.shape}"
        )
    if a.size == 0:
        raise ValueError(f"an image needs at least one row and one column, not shape {a.shape}")
    if any(n > _INT_MAX for n in layout):
        raise ValueError(f"every axis must fit a C int, not shape {a.shape}")
    sample = 0
    if dtype is not None:
        want = _np.dtype(dtype)
        if want not in _SAMPLES:
            raise TypeError(f"dtype must be uint8, uint16, float32 or float64, not {want}")
        sample = _SAMPLES[want]
    if format is not None and not isinstance(format, str):
        raise TypeError(f"format must be a text such as 'png16', not {format!r}")
    a = _np.require(a.astype(native, copy=False), requirements=["C_CONTIGUOUS", "ALIGNED"])
    _scalon.write_image(_file_name(path), a, *layout, format or "", sample)


def read_png(path) -> _np.ndarray:
    """The grey plane of a PNG file, exactly as the eight programs read it.

    This is the programs' reading, not the command's: any colour type and
    bit depth is reduced to one 8-bit grey plane. Luma 0.299 R + 0.587 G +
    0.114 B of the 8-bit levels (16-bit samples cut to their high 8 bits)
    in double rounded once to float32, then divided by 255 in float32 (a
    grey level L gives L/255); palette images give their indices, alpha is
    dropped, 1-, 2- and 4-bit samples are not stretched. Returns a new
    float32 array of shape (rows, columns). Raises FileNotFoundError when
    there is no such file, OSError when it cannot be read as a PNG image.
    """
    return _scalon.read_gray(_file_name(path))


def read_png_levels(path) -> _np.ndarray:
    """The 8-bit levels of a PNG file with all its channels, as the programs' reader gives them.

    A new uint8 array of shape (rows, columns, channels), channels 1 to 4
    (grey; grey, alpha; red, green, blue; red, green, blue, alpha). 16-bit
    samples are reduced to 8 bits, 1-, 2- and 4-bit samples are not
    stretched, palette images give their indices.
    """
    return _scalon.read_levels(_file_name(path))


def write_png(path, plane, *, rescale: bool = False) -> None:
    """Writes the plane as the programs' 8-bit grey, Adam7-interlaced PNG file.

    A value v becomes the level floor(255*v + 0.5) clamped to 0..255 (NaN
    gives 0). With rescale=True the plane is first mapped by
    :func:`linear_conversion`, as the demonstrations write their difference
    image. The plane is converted to float32 as the smoothing functions do.
    Raises OSError when the file cannot be written.
    """
    a = _as_planes(plane)
    if a.ndim != 2:
        raise ValueError(f"expected a plane of shape (rows, columns), not {a.shape}")
    _scalon.write_gray(_file_name(path), a, bool(rescale))


def linear_conversion(plane, *, out=None) -> _np.ndarray:
    """Maps the plane affinely so that its minimum becomes 0 and its maximum 0.9.

    NaN samples take no part and stay NaN; a plane whose numeric samples are
    all equal maps them to 0. As the demonstrations rescale their
    difference image.
    """
    a = _as_planes(plane)
    o = _out_for(a.shape, out)
    _scalon.linear_conversion(a, o)
    return o


# ---------------------------------------------------------------------------
# The semigroup demonstration.


class Semigroup(_NamedTuple):
    """Results of :func:`semigroup`."""

    direct: _np.ndarray
    iterated: _np.ndarray
    difference: _np.ndarray
    rmse: float


Semigroup.direct.__doc__ = "One smoothing with float32(sigma*sqrt(N)) (float32 plane)."
Semigroup.iterated.__doc__ = "N smoothings with sigma, each of the previous result (float32 plane)."
Semigroup.difference.__doc__ = (
    "direct - iterated, rescaled to [0, 0.9] by linear_conversion, as LABEL_diff.png holds it."
)
Semigroup.rmse.__doc__ = "Root-mean-square of direct - iterated, a float32 value as a float."


def semigroup(method: str, image, sigma: float, n: int, *, k: int = 3, gamma: float = 0.5,
              threads: int = 0, progress=None) -> Semigroup:
    """The semigroup demonstration of a method on one plane, bit for bit as the programs.

    method is "dct", "dft", "sampled_kernel" (with k, default 3) or
    "lindeberg" (with gamma, default 0.5). Returns the direct result (one
    smoothing with float32(sigma*sqrt(float32(n)))), the iterated result (n
    smoothings with sigma), their difference rescaled as
    ``outlabel_diff.png`` holds it, and the RMSE that the programs print
    with ``"RMSE = %g"`` (``"%g" % result.rmse`` gives the same digits).

    progress is called as for :func:`lindeberg`, after each smoothing (the
    units are then smoothings, N + 1 in all) and, for the Lindeberg method,
    every four steps within them (the units are then steps). Ctrl-C stops
    the flow with KeyboardInterrupt.
    """
    if method not in _METHODS:
        raise ValueError(f"method must be one of {', '.join(_METHODS)}, not {method!r}")
    n = _c_int(n, "N")
    if n < 1:
        raise ValueError(f'N must be a whole number of at least 1, not "{n}".')
    k = _c_int(k, "k")
    a = _as_planes(image)
    if a.ndim != 2:
        raise ValueError(f"expected a plane of shape (rows, columns), not {a.shape}")
    _check_plane_size(a)
    code = _METHODS[method]
    sigma, gamma = _real(sigma, "sigma"), _real(gamma, "gamma")
    try:
        direct, iterated, difference, rms = _scalon.semigroup(
            code, a, sigma, n, k, gamma, _threads(threads), progress, _interruptible())
    except (ValueError, MemoryError, RuntimeError) as e:
        if not hasattr(e, "status"):
            raise
        raise _refusal(e, code, sigma, k, gamma, a.shape) from None
    return Semigroup(direct, iterated, difference, rms)
