"""The methods of scalon over dask arrays, with the same bits as the whole-array call.

The local methods are tiled: each chunk is smoothed together with a halo
of the samples its result depends on, and the halo is cut off again.

- :func:`sampled_kernel`: a halo of r = trunc(k*sigma) samples (the kernel's
  reach) along the last two axes.
- :func:`lindeberg`: a halo of n samples, one per explicit step (a step
  reads the 3 x 3 neighbourhood, so n steps reach n samples).

At the true borders of the image no halo is added: the tile ends where the
image ends, and the library applies its half-sample mirror there, step by
step, exactly as in the whole-array call. A tile's other edges lie at least
a halo away from every sample kept, so every kept sample is computed from
the same values by the same operations: the result is the whole-array
result bit for bit, for any chunking.

Chunks narrower than the halo: dask merges neighbouring chunks until every
chunk holds at least the halo (``allow_rechunk``), so the result may have
coarser chunks than the input; an axis whose whole length is within the
halo becomes a single chunk (one tile reaches both borders). The leading
axes of a stack (..., rows, columns) keep their chunks and get no halo.

The transform methods are global (every output sample depends on every
input sample): :func:`dct` and :func:`dft` smooth a stack of whole images,
the last two axes being rechunked to single chunks, one block per group of
images.

Each block runs the library with ``threads`` threads (default 1, since dask
already runs one block per worker thread). The input is converted to
float32 and scaled as in :mod:`scalon` (integers and bools as
``skimage.img_as_float32`` scales them); the result is a float32 dask array.
"""

import dask.array as da
import numpy as np

import scalon

__all__ = ["sampled_kernel", "lindeberg", "dct", "dft"]


def _float32(x) -> da.Array:
    x = da.asarray(x)
    if x.ndim < 2:
        raise ValueError(f"expected an array of shape (..., rows, columns), not {x.shape}")
    if isinstance(x._meta, np.ma.MaskedArray) or x.dtype.kind not in "biuf":
        raise TypeError(f"expected an array of real numbers or bools, not one of dtype {x.dtype}")
    # Integers and bools scaled as scalon scales them (uint8 by 255, ...).
    return x.map_blocks(scalon._as_float32, dtype=np.float32) if x.dtype != np.float32 else x


def _tiled(x: da.Array, halo: int, func, **kwargs) -> da.Array:
    if halo <= 0:
        return x.map_blocks(func, dtype=np.float32, **kwargs)
    depth = {axis: 0 for axis in range(x.ndim)}
    whole = {}
    for axis in (x.ndim - 2, x.ndim - 1):
        if halo >= x.shape[axis]:
            whole[axis] = -1
        else:
            depth[axis] = halo
    if whole:
        x = x.rechunk(whole)
    return da.map_overlap(
        func,
        x,
        depth=depth,
        boundary="none",
        trim=True,
        allow_rechunk=True,
        dtype=np.float32,
        **kwargs,
    )


def _sampled_kernel_block(block, sigma, k, threads):
    return scalon.sampled_kernel(block, sigma, k, threads=threads)


def _lindeberg_block(block, sigma, gamma, threads):
    return scalon.lindeberg(block, sigma, gamma, threads=threads)


def _dct_block(block, sigma, threads):
    return scalon.dct(block, sigma, threads=threads)


def _dft_block(block, sigma, threads):
    return scalon.dft(block, sigma, threads=threads)


def sampled_kernel(x, sigma: float, k: int, *, threads: int = 1) -> da.Array:
    """:func:`scalon.sampled_kernel` over a dask array, tiled with a halo of trunc(k*sigma)."""
    threads = scalon._threads(threads)  # raises here, not later in a worker
    x = _float32(x)
    r = scalon.sampled_kernel_radius(sigma, k)  # raises as the whole-array call would
    return _tiled(x, r, _sampled_kernel_block, sigma=sigma, k=k, threads=threads)


def lindeberg(x, sigma: float, gamma: float, *, threads: int = 1) -> da.Array:
    """:func:`scalon.lindeberg` over a dask array, tiled with a halo of one sample a step."""
    threads = scalon._threads(threads)  # raises here, not later in a worker
    x = _float32(x)
    steps, _ = scalon.lindeberg_steps(sigma, gamma)  # raises as the whole-array call would
    return _tiled(x, max(steps, 0), _lindeberg_block, sigma=sigma, gamma=gamma,
                  threads=threads)


def _whole_images(x, func, sigma, threads) -> da.Array:
    threads = scalon._threads(threads)  # raises here, not later in a worker
    x = _float32(x)
    # Refusals (a NaN sigma) are raised here, not inside a worker.
    func(np.zeros((1, 1), np.float32), sigma, threads)
    x = x.rechunk({x.ndim - 2: -1, x.ndim - 1: -1})
    return x.map_blocks(func, sigma, threads, dtype=np.float32)


def dct(x, sigma: float, *, threads: int = 1) -> da.Array:
    """:func:`scalon.dct` of each image of a stack (..., rows, columns), one block per group of images."""
    return _whole_images(x, _dct_block, sigma, threads)


def dft(x, sigma: float, *, threads: int = 1) -> da.Array:
    """:func:`scalon.dft` of each image of a stack (..., rows, columns), one block per group of images."""
    return _whole_images(x, _dft_block, sigma, threads)
