"""Exact Gaussian smoothing of grey images by four methods, for NumPy arrays.

Images are arrays of shape ``(rows, columns)``; a stack of shape
``(..., rows, columns)`` is smoothed image by image. Every function gives
the same bits as the C++ library function of the same name and as the
programs (``scalon_dct``, ``demo_scalon_dct``, ...).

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
arguments; k is a C ``int``. ``threads`` is the number of threads of
one call: 0 takes the library's default (the CPUs the process may use that
other work leaves free, or ``SCALON_NUM_THREADS``), n uses at most n and at
most the CPUs the machine has; the result is the same bits for every count. The GIL is
released while the library runs, so calls from several Python threads run
side by side.

``out=`` may name a writable float32 C-contiguous array of the image's shape
to fill; it may be the input array itself. The function returns it.

Paths are ``str``, ``bytes`` or ``os.PathLike``; ``"-"`` names a file called
``-`` (the programs read it as standard input, these functions do not).

Refusals raise exceptions carrying the library's own text:
:class:`ValueError` for sigma, gamma, k, N and shapes the method refuses,
:class:`MemoryError` when scratch memory cannot be obtained,
:class:`FileNotFoundError` or :class:`OSError` for files that cannot be read
or written.
"""

import numbers
import operator
import os
import threading
from typing import NamedTuple, Optional, Union

import numpy as np

from . import _scalon

__version__: str = _scalon.__version__

__all__ = [
    "dct",
    "dft",
    "sampled_kernel",
    "lindeberg",
    "read_png",
    "read_png_levels",
    "write_png",
    "linear_conversion",
    "semigroup",
    "Semigroup",
    "sampled_kernel_radius",
    "lindeberg_steps",
]

_INT_MAX = 2**31 - 1
_INT_MIN = -(2**31)

_METHODS = {
    "dct": _scalon.DCT,
    "dft": _scalon.DFT,
    "sampled_kernel": _scalon.SAMPLED_KERNEL,
    "lindeberg": _scalon.LINDEBERG,
}


def _as_float32(a: np.ndarray) -> np.ndarray:
    """The values of an array of numbers as float32, integers and bools scaled.

    As skimage.img_as_float32 scales them: unsigned integers over their
    type's maximum (uint8 v/255, uint16 v/65535), signed integers over
    theirs with the minimum clipped to -1, bools to 0 and 1; float arrays
    keep their values. The division is rounded once, so uint8 levels give
    exactly the plane the programs read from the same 8-bit levels.
    """
    kind = a.dtype.kind
    if kind == "f":
        return a.astype(np.float32, copy=False)
    if kind == "b":
        return a.astype(np.float32)
    info = np.iinfo(a.dtype)
    if a.dtype.itemsize <= 2:
        # Exact in float32: one division rounded to float32.
        v = np.divide(a, np.float32(info.max), dtype=np.float32)
    else:
        v = np.divide(a, float(info.max), dtype=np.float64).astype(np.float32)
    if kind == "i":
        np.maximum(v, np.float32(-1.0), out=v)
    return v


def _check_array(a, what: str = "image") -> None:
    """Refuses what is not an array of real numbers (TypeError)."""
    if isinstance(a, np.ma.MaskedArray):
        raise TypeError(f"a masked array cannot be used as the {what}: fill it (a.filled(...)) first")
    if a.dtype.kind not in "biuf":
        raise TypeError(
            f"expected an {what} of real numbers or bools, not one of dtype {a.dtype}"
        )


def _as_planes(image) -> np.ndarray:
    """The image as a float32, C-contiguous, aligned array (no copy if it is one).

    The type and the shape are checked before anything is converted or
    copied.
    """
    if isinstance(image, np.ma.MaskedArray):
        _check_array(image)
    a = image if isinstance(image, np.ndarray) else np.asarray(image)
    _check_array(a)
    if a.ndim < 2:
        raise ValueError(
            f"expected an image of shape (..., rows, columns), not one of shape {a.shape}"
        )
    rows, cols = a.shape[-2:]
    if rows > _INT_MAX or cols > _INT_MAX:
        raise ValueError(f"rows and columns must each fit a C int, not {rows} x {cols}")
    if a.dtype != np.float32:
        a = _as_float32(a)
    return np.require(a, dtype=np.float32, requirements=["C_CONTIGUOUS", "ALIGNED"])


def _real(value, name: str) -> float:
    """A real parameter (sigma, gamma) as a Python float; TypeError for text."""
    if isinstance(value, np.ndarray) and value.ndim == 0 and value.dtype.kind in "biuf":
        value = value.item()
    if isinstance(value, (str, bytes)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, not {type(value).__name__} {value!r}")
    return float(value)


def _c_int(value, name: str) -> int:
    v = operator.index(value)
    if not _INT_MIN <= v <= _INT_MAX:
        raise ValueError(f"{name} = {v} does not fit a C int")
    return v


def _threads(threads) -> int:
    t = operator.index(threads)
    if not 0 <= t <= _INT_MAX:
        raise ValueError(f"threads must be 0 (the default) or a positive count, not {t}")
    return t


def _out_for(a: np.ndarray, out: Optional[np.ndarray]) -> np.ndarray:
    if out is None:
        return np.empty(a.shape, dtype=np.float32)
    if not isinstance(out, np.ndarray) or out.dtype != np.float32:
        raise ValueError("out must be a float32 numpy array")
    if out.shape != a.shape:
        raise ValueError(f"out has shape {out.shape}, the image {a.shape}")
    if not (out.flags.c_contiguous and out.flags.aligned and out.flags.writeable):
        raise ValueError("out must be writable, C-contiguous and aligned")
    return out


def _interruptible() -> bool:
    # Python runs signal handlers (KeyboardInterrupt) on the main thread only.
    return threading.current_thread() is threading.main_thread()


def _smooth(method: int, image, sigma, k, gamma, out, threads, progress=None) -> np.ndarray:
    a = _as_planes(image)
    o = _out_for(a, out)
    # The library reads its input before it writes a sample only where the
    # output is the very same plane; a partial overlap reads a copy.
    if o is not a and np.may_share_memory(a, o):
        if not (a.ctypes.data == o.ctypes.data and a.shape == o.shape):
            a = a.copy()
    _scalon.smooth(method, a, o, _real(sigma, "sigma"), k, _real(gamma, "gamma"),
                   _threads(threads), progress, _interruptible())
    return o


def dct(image, sigma: float, *, out: Optional[np.ndarray] = None, threads: int = 0) -> np.ndarray:
    """Gaussian smoothing in the DCT-II domain (mirrored borders, nothing wraps).

    Same bits as ``scalon_dct``. sigma is the standard deviation in samples;
    only sigma**2 is used (-2 acts as 2). A NaN sigma raises ValueError.
    """
    return _smooth(_scalon.DCT, image, sigma, 0, 0.0, out, threads)


def dft(image, sigma: float, *, out: Optional[np.ndarray] = None, threads: int = 0) -> np.ndarray:
    """Gaussian smoothing in the DFT domain (periodic: what leaves one edge re-enters).

    Same bits as ``scalon_dft``. Only sigma**2 is used. A NaN sigma raises
    ValueError.
    """
    return _smooth(_scalon.DFT, image, sigma, 0, 0.0, out, threads)


def sampled_kernel(
    image, sigma: float, k: int, *, out: Optional[np.ndarray] = None, threads: int = 0
) -> np.ndarray:
    """Separable convolution with a sampled Gaussian cut off at trunc(k*sigma).

    Same bits as ``scalon_sampled_kernel``: weights normalised to sum 1,
    columns first, then rows, half-sample mirrored borders. sigma >= 0 is
    required (ValueError otherwise, as is a radius too large for an int);
    k = 0 copies the image, k < 0 gives zeros.
    """
    return _smooth(_scalon.SAMPLED_KERNEL, image, sigma, _c_int(k, "k"), 0.0, out, threads)


def lindeberg(
    image,
    sigma: float,
    gamma: float,
    *,
    out: Optional[np.ndarray] = None,
    threads: int = 0,
    progress=None,
) -> np.ndarray:
    """Lindeberg's discrete scale-space: explicit diffusion to t = sigma**2/2.

    Same bits as ``scalon_lindeberg``: n = 4*trunc(1 + 8*(1 - gamma/2)*sigma**2)
    steps with a Laplacian blending the five-point (gamma) and the diagonal
    (1 - gamma) stencils, mirrored borders. gamma must lie in [0, 1]
    whenever a step is taken (ValueError otherwise).

    progress, when given, hears of every four steps: an object with an
    ``update(n)`` method (a ``tqdm`` bar) is given the steps done since its
    last update, any other callable ``progress(done, total)`` the steps done
    and the steps of the whole call (all planes of a stack). An exception it
    raises stops the call and propagates. On the main thread, Ctrl-C
    (KeyboardInterrupt) stops a long call between two sweeps; ``out`` then
    holds an unfinished result.
    """
    return _smooth(_scalon.LINDEBERG, image, sigma, 0, gamma, out, threads, progress)


def sampled_kernel_radius(sigma: float, k: int) -> int:
    """The radius trunc(k*sigma) of :func:`sampled_kernel`, in samples (0 for k <= 0)."""
    sampled_kernel(np.zeros((1, 1), np.float32), sigma, k, threads=1)
    return max(0, _scalon.sampled_kernel_radius(_real(sigma, "sigma"), _c_int(k, "k")))


def lindeberg_steps(sigma: float, gamma: float):
    """(n, dt): the step count and time step of :func:`lindeberg` (n <= 0: no step)."""
    lindeberg(np.zeros((1, 1), np.float32), sigma, gamma, threads=1)
    return _scalon.lindeberg_steps(_real(sigma, "sigma"), _real(gamma, "gamma"))


# ---------------------------------------------------------------------------
# Files.

PathLike = Union[str, bytes, os.PathLike]


def _file_name(path) -> bytes:
    name = os.fsencode(path)
    if b"\0" in name:
        raise ValueError("embedded null byte in the file name")
    # The library reads "-" as standard input and writes it as standard
    # output; here a name always means a file.
    if name == b"-":
        name = b"./-"
    return name


def read_png(path: PathLike) -> np.ndarray:
    """The grey plane of a PNG file, exactly as the programs read it.

    Any colour type and bit depth; luma 0.299 R + 0.587 G + 0.114 B of the
    8-bit levels in double rounded once to float32, then divided by 255 in
    float32 (a grey level L gives L/255); palette images give their indices,
    alpha is dropped. Returns a new float32 array of shape (rows, columns).
    Raises FileNotFoundError when there is no such file, OSError when it
    cannot be read as a PNG image.
    """
    return _scalon.read_gray(_file_name(path))


def read_png_levels(path: PathLike) -> np.ndarray:
    """The 8-bit levels of a PNG file with all its channels, as the library reads them.

    A new uint8 array of shape (rows, columns, channels), channels 1 to 4
    (grey; grey, alpha; red, green, blue; red, green, blue, alpha). 16-bit
    samples are reduced to 8 bits, 1-, 2- and 4-bit samples are not
    stretched, palette images give their indices.
    """
    return _scalon.read_levels(_file_name(path))


def write_png(path: PathLike, plane, *, rescale: bool = False) -> None:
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


def linear_conversion(plane, *, out: Optional[np.ndarray] = None) -> np.ndarray:
    """Maps the plane affinely so that its minimum becomes 0 and its maximum 0.9.

    NaN samples take no part and stay NaN; a plane whose numeric samples are
    all equal maps them to 0. As the demonstrations rescale their
    difference image.
    """
    a = _as_planes(plane)
    o = _out_for(a, out)
    _scalon.linear_conversion(a, o)
    return o


# ---------------------------------------------------------------------------
# The semigroup demonstration.


class Semigroup(NamedTuple):
    """Results of :func:`semigroup`."""

    direct: np.ndarray
    iterated: np.ndarray
    difference: np.ndarray
    rmse: float


Semigroup.direct.__doc__ = "One smoothing with float32(sigma*sqrt(N)) (float32 plane)."
Semigroup.iterated.__doc__ = "N smoothings with sigma, each of the previous result (float32 plane)."
Semigroup.difference.__doc__ = (
    "direct - iterated, rescaled to [0, 0.9] by linear_conversion, as LABEL_diff.png holds it."
)
Semigroup.rmse.__doc__ = "Root-mean-square of direct - iterated, a float32 value as a float."


def semigroup(
    method: str,
    image,
    sigma: float,
    n: int,
    *,
    k: Optional[int] = None,
    gamma: Optional[float] = None,
    threads: int = 0,
    progress=None,
) -> Semigroup:
    """The semigroup demonstration of a method on one plane, bit for bit as the programs.

    method is "dct", "dft", "sampled_kernel" (needs k) or "lindeberg" (needs
    gamma). Returns the direct result (one smoothing with
    float32(sigma*sqrt(float32(n)))), the iterated result (n smoothings with
    sigma), their difference rescaled as ``outlabel_diff.png`` holds it, and
    the RMSE that the programs print with ``"RMSE = %g"``
    (``"%g" % result.rmse`` gives the same digits).

    progress is called as for :func:`lindeberg`, after each smoothing (the
    units are then smoothings, N + 1 in all) and, for the Lindeberg method,
    every four steps within them (the units are then steps). Ctrl-C stops
    the flow between two smoothings or sweeps with KeyboardInterrupt.
    """
    if method not in _METHODS:
        raise ValueError(f"method must be one of {', '.join(_METHODS)}, not {method!r}")
    if method == "sampled_kernel" and k is None:
        raise ValueError("the sampled kernel needs k")
    if method == "lindeberg" and gamma is None:
        raise ValueError("the Lindeberg method needs gamma")
    n = operator.index(n)
    if n < 1:
        raise ValueError(f'N must be a whole number of at least 1, not "{n}".')
    a = _as_planes(image)
    if a.ndim != 2:
        raise ValueError(f"expected a plane of shape (rows, columns), not {a.shape}")
    direct, iterated, difference, rms = _scalon.semigroup(
        _METHODS[method],
        a,
        _real(sigma, "sigma"),
        _c_int(n, "n"),
        _c_int(0 if k is None else k, "k"),
        _real(0.0 if gamma is None else gamma, "gamma"),
        _threads(threads),
        progress,
        _interruptible(),
    )
    return Semigroup(direct, iterated, difference, rms)

