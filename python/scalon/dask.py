"""The methods of scalon over dask arrays, with the same bits as the whole-array call.

Images of any size, chunked along any axis: no task holds a whole image.
See docs/dask.md for how the work is split and the memory each task needs.

The local methods are tiled: each chunk is smoothed together with a halo
of the samples its result depends on, and the halo is cut off again.

- :func:`sampled_kernel`: a halo of r = trunc(k*sigma) samples (the kernel's
  reach) along the last two axes.
- :func:`lindeberg`: the n explicit steps run in blocks of
  ``steps_per_block`` (default 48); each block is one overlap of its own
  step count (a step reads the 3 x 3 neighbourhood, so s steps reach s
  samples), so the halo, and a task's memory, stays bounded whatever sigma.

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
input sample). :func:`dct` and :func:`dft` run the library's own 2-D
transforms as passes over bands (scalon/passes.h): the row transforms on
bands of whole rows, a rechunk (dask's all-to-all transpose), the column
transforms on bands of whole columns with the Gaussian's weights, and back.
Each band is solved by the FFTW algorithm of the whole image's plan, which
the library checks for the image's size and the band width, so the result
is :func:`scalon.dct` / :func:`scalon.dft` of each image bit for bit. Where
no band width is accepted (see :func:`dft`) the image is transformed whole
in one task, as the in-memory call does.

Each block runs the library with ``threads`` threads (default 1, since dask
already runs one block per worker thread). The input is converted to
float32 and scaled as in :mod:`scalon` (integers and bools as
``skimage.img_as_float32`` scales them); the result is a float32 dask array.

``channel_axis`` (scikit-image's convention): the axis of an array that
holds colour channels, each smoothed as an image of its own; None (the
default) takes every axis before the last two as a stack of images.

Running from the shell on files larger than memory (zarr stores, TIFF
files read and written tile by tile)::

    python -m scalon.dask METHOD IN OUT --sigma S [--k K] [--gamma G]
                          [--scheduler ADDRESS] [--chunks N]
"""

import math
import operator
import warnings

import dask.array as da
import numpy as np

import scalon
from scalon import _scalon

__all__ = ["sampled_kernel", "lindeberg", "dct", "dft", "read", "write", "main"]

# The transforms of scalon/passes.h.
_DCT_FORWARD, _DCT_INVERSE, _DFT_FORWARD, _DFT_INVERSE = 0, 1, 2, 3

# Lindeberg steps run between two exchanges of the halo.
STEPS_PER_BLOCK = 48


def _float32(x) -> da.Array:
    x = da.asarray(x)
    if x.ndim < 2:
        raise ValueError(f"expected an array of shape (..., rows, columns), not {x.shape}")
    if any(math.isnan(c) for c in x.shape) or any(
        math.isnan(c) for cs in x.chunks for c in cs
    ):
        raise ValueError(
            f"the array's chunk sizes are unknown (shape {x.shape}): call "
            "x.compute_chunk_sizes() first, so that the halos and bands can be laid out"
        )
    if isinstance(x._meta, np.ma.MaskedArray) or x.dtype.kind not in "biuf":
        raise TypeError(f"expected an array of real numbers or bools, not one of dtype {x.dtype}")
    # Integers and bools scaled as scalon scales them (uint8 by 255, ...).
    return x.map_blocks(scalon._as_float32, dtype=np.float32) if x.dtype != np.float32 else x


def _with_channels(func):
    """func(x, ...) over a stack, with channel_axis moved to the front and back."""

    def wrapped(x, *args, channel_axis=None, **kwargs):
        if channel_axis is None:
            return func(x, *args, **kwargs)
        x = da.asarray(x)
        if x.ndim < 3:
            raise ValueError(
                f"channel_axis needs an array of at least 3 axes, not one of shape {x.shape}"
            )
        axis = operator.index(channel_axis)
        if not -x.ndim <= axis < x.ndim:
            raise ValueError(f"channel_axis {axis} is out of range for {x.ndim} axes")
        axis %= x.ndim
        # The channels become the first axis of the stack; the image axes
        # are then the last two of the others.
        out = func(da.moveaxis(x, axis, 0), *args, **kwargs)
        return da.moveaxis(out, 0, axis)

    wrapped.__name__ = func.__name__
    wrapped.__doc__ = func.__doc__
    return wrapped


def _quiet(func, *args, **kwargs):
    # A block's last axis may have 3 or 4 samples by chance: it is never a
    # colour axis here.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return func(*args, **kwargs)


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
    return _quiet(scalon.sampled_kernel, block, sigma, k, threads=threads)


def _lindeberg_block(block, steps, dt, gamma, threads):
    planes = block.reshape((-1,) + block.shape[-2:])
    out = np.empty(planes.shape, np.float32)
    for p in range(planes.shape[0]):
        out[p] = _scalon.lindeberg_run_steps(planes[p], steps, dt, gamma, threads)
    return out.reshape(block.shape)


def _whole_block(block, method, sigma, threads):
    return _quiet(method, block, sigma, threads=threads)


@_with_channels
def sampled_kernel(x, sigma: float, k: int = 3, *, threads: int = 1) -> da.Array:
    """:func:`scalon.sampled_kernel` over a dask array, tiled with a halo of trunc(k*sigma)."""
    threads = scalon._threads(threads)  # raises here, not later in a worker
    x = _float32(x)
    r = scalon.sampled_kernel_radius(sigma, k)  # raises as the whole-array call would
    return _tiled(x, r, _sampled_kernel_block, sigma=sigma, k=k, threads=threads)


@_with_channels
def lindeberg(
    x, sigma: float, gamma: float = 0.5, *, threads: int = 1, steps_per_block: int = STEPS_PER_BLOCK
) -> da.Array:
    """:func:`scalon.lindeberg` over a dask array: its n steps in blocks of ``steps_per_block``.

    Each block of s steps is one overlap with a halo of s samples, so a
    task holds its chunk and 2s more rows and columns whatever sigma; the
    result is the whole-array call's bit for bit. ``steps_per_block`` is
    held to a multiple of 4 (the library's steps come in fours).
    """
    threads = scalon._threads(threads)  # raises here, not later in a worker
    x = _float32(x)
    steps, dt = scalon.lindeberg_steps(sigma, gamma)  # raises as the whole-array call would
    block = operator.index(steps_per_block)
    if block < 4:
        raise ValueError(f"steps_per_block must be at least 4, not {block}")
    block -= block % 4
    done = 0
    while done < steps:
        s = min(block, steps - done)
        x = _tiled(x, s, _lindeberg_block, steps=s, dt=dt, gamma=float(gamma), threads=threads)
        done += s
    return x


# ---------------------------------------------------------------------------
# The transforms as passes over bands.


def _round8(n: int) -> int:
    return max(8, (int(n) + 7) // 8 * 8)


def _accepted_band(forward: int, w: int, h: int, band: int):
    """The band width, near ``band``, whose passes give the whole image's bits; None if none."""
    columns = w if forward == _DCT_FORWARD else w // 2 + 1
    largest = _round8(max(h, columns))
    tries = []
    b = _round8(band)
    while b < largest:
        tries.append(b)
        b *= 2
    b = _round8(band) // 2
    while b >= 8:
        tries.append(_round8(b))
        b //= 2
    for b in tries:
        if _scalon.passes_split(forward, w, h, b) and _scalon.passes_split(forward + 1, w, h, b):
            return b
    return None


def _planes(block):
    return block.reshape((-1,) + block.shape[-2:])


def _rows_pass(block, t, w, h, complex_out):
    planes = _planes(block)
    if planes.dtype == np.complex64:
        planes = planes.view(np.float32)
    out = [_scalon.pass_rows(t, w, h, np.ascontiguousarray(p)) for p in planes]
    out = np.stack(out)
    if complex_out:
        out = out.view(np.complex64)
    return out.reshape(block.shape[:-1] + out.shape[-1:])


def _columns_pass(block, t, w, h, sigma, inverse_after, block_info=None):
    first = block_info[0]["array-location"][-1][0]
    planes = _planes(block)
    dft = planes.dtype == np.complex64
    out = []
    for p in planes:
        p = np.ascontiguousarray(p)
        band = p.view(np.float32) if dft else p
        o = _scalon.pass_columns(t, w, h, first, band, sigma, inverse_after)
        out.append(o.view(np.complex64) if dft else o)
    return np.stack(out).reshape(block.shape)


def _copy(block):
    return np.array(block, copy=True)


def _transpose(y: da.Array, to_columns: bool, band: int) -> da.Array:
    """Row bands to column bands (or back): dask's all-to-all, in three steps.

    The pieces cut from a band are copied before they are gathered, so that
    each band's memory is released once its pieces are made: dask's own
    rechunk would keep slices that are views of it, which hold the whole
    band while dask counts only the slice, so that spilling cannot keep a
    worker under its memory limit.
    """
    lead = y.ndim - 2
    cut, gather = (lead + 1, lead) if to_columns else (lead, lead + 1)
    y = y.rechunk({cut: band}).map_blocks(_copy, dtype=y.dtype)
    return y.rechunk({gather: -1})


def _passes(x: da.Array, forward: int, sigma: float, band: int) -> da.Array:
    lead = x.ndim - 2
    h, w = x.shape[-2:]
    rows = {lead: band, lead + 1: -1}
    if forward == _DCT_FORWARD:
        y = x.rechunk(rows).map_blocks(_rows_pass, _DCT_FORWARD, w, h, False, dtype=np.float32)
        y = _transpose(y, True, band).map_blocks(
            _columns_pass, _DCT_FORWARD, w, h, sigma, False, dtype=np.float32
        )
        y = _transpose(y, False, band).map_blocks(
            _rows_pass, _DCT_INVERSE, w, h, False, dtype=np.float32
        )
        y = _transpose(y, True, band).map_blocks(
            _columns_pass, _DCT_INVERSE, w, h, None, False, dtype=np.float32
        )
    else:
        m1 = w // 2 + 1
        xr = x.rechunk(rows)
        chunks = xr.chunks[:-1] + ((m1,),)
        y = xr.map_blocks(
            _rows_pass, _DFT_FORWARD, w, h, True, dtype=np.complex64, chunks=chunks
        )
        # Forward columns, weights and inverse columns in one task.
        y = _transpose(y, True, band).map_blocks(
            _columns_pass, _DFT_FORWARD, w, h, sigma, True, dtype=np.complex64
        )
        y = _transpose(y, False, band)
        y = y.map_blocks(
            _rows_pass, _DFT_INVERSE, w, h, False, dtype=np.float32,
            chunks=y.chunks[:-1] + ((w,),),
        )
    return y.rechunk(x.chunks)


def _band_of(x: da.Array) -> int:
    # The largest chunk of either image axis, at least 8, held to the
    # smaller of the two: a band is then about the input's chunk.
    return _round8(min(max(x.chunks[-2]), max(x.chunks[-1])))


def _transform(x, method, forward, sigma, threads, band):
    threads = scalon._threads(threads)  # raises here, not later in a worker
    x = _float32(x)
    # Refusals (a NaN sigma) are raised here, not inside a worker.
    _quiet(method, np.zeros((1, 1), np.float32), sigma, threads=1)
    h, w = x.shape[-2:]
    chosen = None
    if h >= 2 and w >= 2 and h * w > 0:
        chosen = _accepted_band(forward, w, h, band if band is not None else _band_of(x))
    if chosen is None:
        # The whole image in one task: the library's own call.
        whole = x.rechunk({x.ndim - 2: -1, x.ndim - 1: -1})
        y = whole.map_blocks(_whole_block, method, sigma, threads, dtype=np.float32)
        return y.rechunk(x.chunks)
    return _passes(x, forward, float(sigma), chosen)


@_with_channels
def dct(x, sigma: float, *, threads: int = 1, band=None) -> da.Array:
    """:func:`scalon.dct` of each image of a stack (..., rows, columns), chunked at will.

    The row and column passes of the library's transforms run on bands of
    ``band`` rows and columns (default: about the input's chunk size,
    rounded up to a multiple of 8); every size and chunking gives
    :func:`scalon.dct`'s bits. Where the library finds no band width near
    ``band`` that FFTW solves as it solves the whole image (none met on
    this build among the sizes tested), the image is transformed whole in
    one task. The result has the input's chunks.
    """
    return _transform(x, scalon.dct, _DCT_FORWARD, sigma, threads, band)


@_with_channels
def dft(x, sigma: float, *, threads: int = 1, band=None) -> da.Array:
    """:func:`scalon.dft` of each image of a stack (..., rows, columns), chunked at will.

    As :func:`dct`, over the w/2 + 1 complex columns of the spectrum. FFTW
    chooses its codelets for a column or row pass partly from the count of
    transforms and, for prime lengths, from the strides, so not every band
    width reproduces the whole image's plan: the library checks each, the
    band width tried first is ``band`` (default about the input's chunk),
    then its doublings and halvings, and the first accepted is used. Size
    rule measured on this build (x86-64, AVX2): even widths are accepted at
    every band width tried; odd widths with bands of 128 rows and more for
    heights from 1000; widths or heights whose transform uses Rader's
    algorithm (large prime factors, 97, 101, 257, ...) with none smaller
    than the image. When none is accepted the image is transformed whole in
    one task (the library's own call, its bits, and a worker must hold the
    image) rather than give other bits.
    """
    return _transform(x, scalon.dft, _DFT_FORWARD, sigma, threads, band)


# ---------------------------------------------------------------------------
# Files larger than memory: zarr stores and TIFF files, tile by tile.


def _is_tiff(path) -> bool:
    return str(path).lower().endswith((".tif", ".tiff"))


def _tiff_levels(path):
    import tifffile
    import zarr

    z = zarr.open(tifffile.imread(str(path), aszarr=True), mode="r")
    return z[0] if isinstance(z, zarr.hierarchy.Group) else z


def _tiff_region(path, block_info=None):
    where = block_info[None]["array-location"]
    z = _tiff_levels(path)
    try:
        return np.asarray(z[tuple(slice(a, b) for a, b in where)])
    finally:
        z.store.close()


def read(path, chunks=None) -> da.Array:
    """A zarr store (a folder) or a TIFF file as a dask array, read chunk by chunk.

    A TIFF file is read through tifffile's zarr view of its tiles or strips,
    so that no more than a chunk is in memory at once. chunks (an int or a
    tuple) rechunks the image axes.
    """
    import os

    if not os.path.exists(path):
        raise FileNotFoundError(f"no such store or file: {path}")
    if _is_tiff(path):
        z = _tiff_levels(path)
        try:
            shape, dtype = z.shape, z.dtype
            tile = z.chunks
        finally:
            z.store.close()
        # Each task opens the file for its own region: the file's view
        # cannot travel to the workers.
        regions = da.core.normalize_chunks(
            tuple(max(c, 512) if i >= len(shape) - 2 else c for i, c in enumerate(tile)), shape)
        x = da.map_blocks(_tiff_region, str(path), chunks=regions, dtype=dtype,
                          meta=np.empty((0,) * len(shape), dtype))
    else:
        x = da.from_zarr(str(path))
    if chunks is not None:
        c = (chunks, chunks) if isinstance(chunks, int) else tuple(chunks)
        x = x.rechunk({x.ndim - 2: c[0], x.ndim - 1: c[1]})
    return x


def write(x: da.Array, path, *, compute=True, tile: int = 512):
    """Writes a dask array to a zarr store, or to a tiled TIFF file tile by tile.

    zarr: the store's chunks are the array's (regular chunks are made where
    they are not). TIFF: the array goes to a zarr store beside the file
    first (``path + '.parts.zarr'``, removed after), then its tiles of
    ``tile`` samples (a multiple of 16) are copied into the file one by one.
    With compute=False (zarr only) the delayed store is returned.
    """
    if not _is_tiff(path):
        x = x.rechunk({x.ndim - 2: max(x.chunks[-2]), x.ndim - 1: max(x.chunks[-1])})
        return x.to_zarr(str(path), overwrite=True, compute=compute)
    parts = str(path) + ".parts.zarr"
    x.rechunk({x.ndim - 2: tile, x.ndim - 1: tile}).to_zarr(parts, overwrite=True)
    _zarr_to_tiff(parts, path, tile)
    return None


def _zarr_to_tiff(parts, path, tile):
    """Copies a zarr store into a tiled (Big)TIFF, tile by tile, and removes the store."""
    import shutil

    import tifffile
    import zarr

    try:
        z = zarr.open(str(parts), mode="r")
        h, w = z.shape[-2:]

        def tiles():
            for p in np.ndindex(*z.shape[:-2]):
                for i in range(0, h, tile):
                    for j in range(0, w, tile):
                        t = np.zeros((tile, tile), z.dtype)
                        part = z[p + (slice(i, i + tile), slice(j, j + tile))]
                        t[: part.shape[0], : part.shape[1]] = part
                        yield t

        tifffile.imwrite(str(path), tiles(), shape=z.shape, dtype=z.dtype, tile=(tile, tile),
                         bigtiff=True)
    finally:
        shutil.rmtree(str(parts), ignore_errors=True)


_METHODS = ("dct", "dft", "sampled_kernel", "lindeberg")


def main(argv=None) -> int:
    """The shell command: python -m scalon.dask METHOD IN OUT --sigma S ..."""
    import argparse
    import os
    import sys

    parser = argparse.ArgumentParser(
        prog="python -m scalon.dask",
        description="Smooth an image larger than memory (zarr store or TIFF) on a Dask cluster.",
    )
    parser.add_argument("method", choices=_METHODS, metavar="METHOD",
                        help="dct, dft, sampled_kernel or lindeberg")
    parser.add_argument("input", metavar="IN", help="zarr store (folder) or TIFF file")
    parser.add_argument("output", metavar="OUT", help="zarr store (folder) or .tif/.tiff file")
    parser.add_argument("--sigma", type=float, required=True, metavar="S",
                        help="standard deviation in samples")
    parser.add_argument("--k", type=int, default=3, metavar="K", help="sampled kernel's cut-off (default 3)")
    parser.add_argument("--gamma", type=float, default=0.5, metavar="G", help="Lindeberg's gamma (default 0.5)")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="address of a running scheduler (default: a "
                        "LocalCluster of processes on this machine)")
    parser.add_argument("--chunks", type=int, metavar="N", help="chunk size of the image axes (default: "
                        "the input's)")
    args = parser.parse_args(argv)

    def fail(text):
        print(f"python -m scalon.dask: {text}", file=sys.stderr)
        return 2

    if not os.path.exists(args.input):
        return fail(f"no such store or file: {args.input}")
    if args.chunks is not None and args.chunks < 1:
        return fail(f"--chunks must be a positive count, not {args.chunks}")
    import distributed

    # The methods from the importable module, which the workers load.
    import scalon.dask as sd

    try:
        x = sd.read(args.input, args.chunks)
    except Exception as e:  # not a store, not a TIFF file
        return fail(f"cannot read {args.input}: {e}")
    try:
        if args.method == "dct":
            y = sd.dct(x, args.sigma)
        elif args.method == "dft":
            y = sd.dft(x, args.sigma)
        elif args.method == "sampled_kernel":
            y = sd.sampled_kernel(x, args.sigma, args.k)
        else:
            y = sd.lindeberg(x, args.sigma, args.gamma)
    except (ValueError, TypeError) as e:
        return fail(str(e))

    cluster = None
    try:
        if args.scheduler:
            client = distributed.Client(args.scheduler, timeout="5s")
        else:
            # Workers and the scheduler's HTTP server on the loopback
            # interface only, the latter at a free port.
            cluster = distributed.LocalCluster(
                processes=True, host="127.0.0.1", dashboard_address="127.0.0.1:0"
            )
            client = distributed.Client(cluster)
    except (OSError, TimeoutError, ValueError) as e:
        if cluster is not None:
            cluster.close()
        return fail(f"cannot reach the scheduler at {args.scheduler}: {e}")
    try:
        if _is_tiff(args.output):
            # Through a zarr store beside it, written by the cluster.
            parts = str(args.output) + ".parts.zarr"
            future = client.compute(
                y.rechunk({y.ndim - 2: 512, y.ndim - 1: 512}).to_zarr(
                    parts, overwrite=True, compute=False)
            )
            distributed.progress(future)
            future.result()
            _zarr_to_tiff(parts, args.output, 512)
        else:
            future = client.compute(sd.write(y, args.output, compute=False))
            distributed.progress(future)
            future.result()
        print(file=sys.stderr)
    except Exception as e:
        return fail(f"smoothing {args.input} failed: {e}")
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
