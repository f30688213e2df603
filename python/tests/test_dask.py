"""scalon.dask: the tiled local methods, the Lindeberg steps in blocks and the
transforms as passes over bands give the whole-array result bit for bit, for
every chunking, on the threaded scheduler and on local clusters of worker
processes, one of them with workers smaller than the image; the module
command on zarr stores and TIFF files."""

import os
import subprocess
import sys

import dask
import dask.array as da
import numpy as np
import pytest

import scalon
import scalon.dask as sd
from conftest import assert_same_bits, random_image

ROWS, COLS = 90, 70

# Chunkings: even, uneven, single rows and columns, chunks far smaller than
# the halo (which dask merges), and one chunk.
CHUNKINGS = [
    (30, 35),
    ((20, 50, 20), (7, 13, 50)),
    ((1, 89), (69, 1)),
    (5, 4),
    (-1, -1),
]

# (tiled call, whole-array call); the Lindeberg halo is n steps (16 and 100
# here), the sampled kernel's trunc(k*sigma) (6, 0 and 21).
LOCAL = [
    ("sampled_kernel-2-3", lambda x: sd.sampled_kernel(x, 2.0, 3),
     lambda a: scalon.sampled_kernel(a, 2.0, 3)),
    ("sampled_kernel-0.7-1", lambda x: sd.sampled_kernel(x, 0.7, 1),
     lambda a: scalon.sampled_kernel(a, 0.7, 1)),
    ("sampled_kernel-7-3", lambda x: sd.sampled_kernel(x, 7.0, 3),
     lambda a: scalon.sampled_kernel(a, 7.0, 3)),
    ("lindeberg-0.5-0.5", lambda x: sd.lindeberg(x, 0.5, 0.5),
     lambda a: scalon.lindeberg(a, 0.5, 0.5)),
    ("lindeberg-1.75-0", lambda x: sd.lindeberg(x, 1.75, 0.0),
     lambda a: scalon.lindeberg(a, 1.75, 0.0)),
]


@pytest.mark.parametrize("name,tiled,whole", LOCAL, ids=[c[0] for c in LOCAL])
def test_tiled_local_methods_give_the_whole_array_bits(name, tiled, whole):
    a = random_image(ROWS, COLS, seed=11)
    # Signed zeros and a bright spot near a corner test the borders.
    a[:3, :3] = -0.0
    a[-2, 1] = 40.0
    want = whole(a)
    for chunks in CHUNKINGS:
        x = da.from_array(a, chunks=chunks)
        with dask.config.set(scheduler="threads"):
            assert_same_bits(tiled(x).compute(), want)


# Shapes (odd and prime, wide, tall, even) and chunkings of each (rows
# only, columns only, both, ragged) for the transforms over bands.
SHAPES = [(97, 101), (40, 300), (301, 44), (96, 128)]


def chunkings(rows, cols):
    return [
        (25, -1),
        (-1, 25),
        (24, 33),
        ((7, rows // 2, rows - 7 - rows // 2), (cols // 3, cols - cols // 3 - 9, 9)),
    ]


@pytest.mark.parametrize("shape", SHAPES, ids=[f"{r}x{c}" for r, c in SHAPES])
def test_transforms_over_bands_give_the_whole_array_bits(shape):
    rows, cols = shape
    a = random_image(rows, cols, seed=rows + cols)
    a[0, 0] = 30.0
    for chunks in chunkings(rows, cols):
        x = da.from_array(a, chunks=chunks)
        with dask.config.set(scheduler="threads"):
            for tiled, whole in ((sd.dct, scalon.dct), (sd.dft, scalon.dft)):
                got = tiled(x, 2.5)
                assert got.chunks == x.chunks
                assert_same_bits(got.compute(), whole(a, 2.5))


def test_the_bands_are_used_where_the_library_accepts_them():
    # The DCT splits at every size tried; the DFT of even widths too; an
    # odd width of few rows falls back to the whole image (same bits, one
    # task), which the table above covers as well.
    for rows, cols in SHAPES:
        assert sd._accepted_band(sd._DCT_FORWARD, cols, rows, 24) is not None
    assert sd._accepted_band(sd._DFT_FORWARD, 300, 40, 24) is not None
    assert sd._accepted_band(sd._DFT_FORWARD, 128, 96, 24) is not None
    # A whole-image fallback shows as one chunk before the last rechunk;
    # passes never make a block of the whole image.
    x = da.from_array(random_image(96, 128, seed=5), chunks=24)
    graph = sd.dft(x, 2.0).__dask_graph__()
    whole = [k for k, layer in graph.layers.items() if "_whole_block" in k]
    assert not whole


def test_band_calls_refuse_a_band_solved_otherwise_and_bad_sizes():
    from scalon import _scalon

    # One transform of a prime length, alone in its band: FFTW plans it
    # otherwise than the vector of the whole plane's rows.
    with pytest.raises(RuntimeError, match="otherwise than the whole plane"):
        _scalon.pass_columns(2, 101, 97, 0, np.zeros((97, 2 * 8), np.float32))
    with pytest.raises(ValueError, match="band size out of range"):
        _scalon.pass_rows(0, 16, 16, np.zeros((17, 16), np.float32))
    with pytest.raises(ValueError, match="band size out of range"):
        _scalon.passes_split(0, 64, 64, 12)


@pytest.mark.parametrize("chunks", [(20, -1), (-1, 20), (20, 25), ((17, 60, 43), (40, 60))],
                         ids=["rows", "columns", "both", "ragged"])
def test_lindeberg_runs_its_steps_in_blocks_with_the_whole_array_bits(chunks):
    # sigma 1.5, gamma 0.5: 56 steps, blocks of 16, 16, 16 and 8.
    assert scalon.lindeberg_steps(1.5, 0.5)[0] == 56
    a = random_image(120, 100, seed=2)
    a[60, 0] = 50.0
    x = da.from_array(a, chunks=chunks)
    with dask.config.set(scheduler="threads"):
        y = sd.lindeberg(x, 1.5, 0.5, steps_per_block=16)
        assert_same_bits(y.compute(), scalon.lindeberg(a, 1.5, 0.5))
    # Each block's halo is its own step count: chunks of 20 hold a halo of
    # 16, where one halo of all 56 steps would have merged them.
    assert y.chunks == x.chunks


def test_stacks_keep_their_leading_chunks():
    stack = np.stack([random_image(ROWS, COLS, seed=s) for s in range(6)]).reshape(2, 3, ROWS, COLS)
    x = da.from_array(stack, chunks=(1, 2, 25, 30))
    with dask.config.set(scheduler="threads"):
        for got, want in (
            (sd.sampled_kernel(x, 1.5, 3), scalon.sampled_kernel(stack, 1.5, 3)),
            (sd.lindeberg(x, 0.6, 0.25), scalon.lindeberg(stack, 0.6, 0.25)),
            (sd.dct(x, 2.0), scalon.dct(stack, 2.0)),
            (sd.dft(x, 2.0), scalon.dft(stack, 2.0)),
        ):
            assert got.chunks[:2] == x.chunks[:2]
            assert_same_bits(got.compute(), want)


def test_channel_axis_smooths_each_channel_as_its_own_image():
    rgb = np.stack([random_image(50, 40, seed=s) for s in range(3)], axis=-1)
    x = da.from_array(rgb, chunks=(20, 16, 3))
    with dask.config.set(scheduler="threads"):
        for method, whole in ((sd.dct, lambda a: scalon.dct(a, 1.0)),
                              (sd.lindeberg, lambda a: scalon.lindeberg(a, 1.0, 0.5))):
            got = method(x, 1.0, channel_axis=-1)
            assert got.shape == rgb.shape
            got = got.compute()
            for c in range(3):
                assert_same_bits(got[..., c], whole(np.ascontiguousarray(rgb[..., c])))
    with pytest.raises(ValueError, match="channel_axis 3 is out of range"):
        sd.dft(x, 1.0, channel_axis=3)


def test_refusals_are_raised_when_the_graph_is_built():
    x = da.zeros((8, 8), chunks=4)
    # The in-memory calls' messages, worded for the caller.
    with pytest.raises(ValueError, match="sigma must be ≥ 0, not -1"):
        sd.sampled_kernel(x, -1.0, 3)
    with pytest.raises(ValueError, match=r"gamma must lie in \[0, 1\], not 2"):
        sd.lindeberg(x, 1.0, 2.0)
    with pytest.raises(ValueError, match="sigma must be a number, not nan"):
        sd.dft(x, float("nan"))


def test_unknown_chunks_are_refused_with_the_way_out():
    a = da.from_array(random_image(30, 20, seed=1), chunks=10)
    x = a[a[:, 0] > 0.5]  # rows chosen by the data: their count is unknown
    for method in (sd.dct, sd.dft, sd.lindeberg, sd.sampled_kernel):
        with pytest.raises(ValueError, match=r"compute_chunk_sizes\(\)"):
            method(x, 1.0)
    known = x.compute_chunk_sizes()
    with dask.config.set(scheduler="threads"):
        assert_same_bits(sd.dct(known, 1.0).compute(), scalon.dct(known.compute(), 1.0))


@pytest.fixture(scope="module")
def cluster_client():
    distributed = pytest.importorskip("distributed")
    cluster = distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0",
        host="127.0.0.1",
    )
    client = distributed.Client(cluster, timeout="60s")
    try:
        yield client
    finally:
        client.close()
        cluster.close()


def test_on_a_local_cluster_of_processes(cluster_client):
    a = random_image(300, 260, seed=3)
    x = da.from_array(a, chunks=(70, 90))
    for tiled, whole in ((sd.sampled_kernel(x, 2.5, 3), scalon.sampled_kernel(a, 2.5, 3)),
                         (sd.lindeberg(x, 1.0, 0.5), scalon.lindeberg(a, 1.0, 0.5)),
                         (sd.dft(x, 3.0), scalon.dft(a, 3.0))):
        got = cluster_client.compute(tiled).result(timeout=120)
        assert_same_bits(got, want=whole)
    stack = np.stack([a, 1 - a, a[::-1].copy()])
    s = da.from_array(stack, chunks=(1, 100, 100))
    got = cluster_client.compute(sd.dct(s, 3.0)).result(timeout=120)
    assert_same_bits(got, scalon.dct(stack, 3.0))


def test_workers_smaller_than_the_image_give_the_in_memory_dct(tmp_path):
    """An 8192 x 8192 float32 image (256 MiB) on two workers of 250 MiB each.

    The image is read from a zarr store and written to one by the workers,
    and spilled to disk between the passes: no worker ever holds it.
    """
    distributed = pytest.importorskip("distributed")
    zarr = pytest.importorskip("zarr")
    n, chunk = 8192, 512
    assert n * n * 4 > 250 * 2**20
    z = zarr.open(str(tmp_path / "in.zarr"), mode="w", shape=(n, n), chunks=(chunk, chunk),
                  dtype=np.float32)
    rng = np.random.default_rng(8)
    for i in range(0, n, chunk):
        z[i:i + chunk] = rng.random((chunk, n), dtype=np.float32)
    # Spill early: a transpose holds the whole image across the workers.
    with dask.config.set({"distributed.worker.memory.target": 0.3,
                          "distributed.worker.memory.spill": 0.4}):
        cluster = distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, memory_limit="250MiB",
            host="127.0.0.1", dashboard_address=None, local_directory=str(tmp_path),
        )
    try:
        with distributed.Client(cluster) as client:
            y = sd.dct(da.from_zarr(str(tmp_path / "in.zarr")), 4.0, band=256)
            client.compute(y.to_zarr(str(tmp_path / "out.zarr"), compute=False)).result()
    finally:
        cluster.close()
    got = zarr.open(str(tmp_path / "out.zarr"), mode="r")[:]
    assert_same_bits(got, scalon.dct(z[:], 4.0))


def run_command(*args, timeout=120):
    return subprocess.run([sys.executable, "-m", "scalon.dask", *map(str, args)],
                          capture_output=True, text=True, timeout=timeout,
                          env=dict(os.environ))


def test_the_command_smooths_a_zarr_store_and_a_tiff_file(tmp_path):
    zarr = pytest.importorskip("zarr")
    tifffile = pytest.importorskip("tifffile")
    a = random_image(200, 150, seed=4)
    zarr.save_array(str(tmp_path / "in.zarr"), a, chunks=(64, 64))
    done = run_command("dct", tmp_path / "in.zarr", tmp_path / "out.zarr", "--sigma", 2.5,
                       "--chunks", 48)
    assert done.returncode == 0, done.stderr
    assert_same_bits(zarr.open(str(tmp_path / "out.zarr"), mode="r")[:], scalon.dct(a, 2.5))
    # A TIFF file in, a tiled TIFF file out; Lindeberg with its gamma.
    tifffile.imwrite(str(tmp_path / "in.tif"), a, tile=(64, 64))
    done = run_command("lindeberg", tmp_path / "in.tif", tmp_path / "out.tif", "--sigma", 1.0,
                       "--gamma", 0.25, "--chunks", 72)
    assert done.returncode == 0, done.stderr
    assert_same_bits(tifffile.imread(str(tmp_path / "out.tif")), scalon.lindeberg(a, 1.0, 0.25))
    assert not os.path.exists(str(tmp_path / "out.tif") + ".parts.zarr")


def test_the_command_refuses_a_missing_store_and_a_bad_scheduler(tmp_path):
    zarr = pytest.importorskip("zarr")
    done = run_command("dft", tmp_path / "none.zarr", tmp_path / "out.zarr", "--sigma", 1)
    assert done.returncode == 2
    assert "no such store or file" in done.stderr and "none.zarr" in done.stderr
    zarr.save_array(str(tmp_path / "in.zarr"), random_image(20, 20, seed=1))
    done = run_command("dct", tmp_path / "in.zarr", tmp_path / "out.zarr", "--sigma", 1,
                       "--scheduler", "tcp://127.0.0.1:9")
    assert done.returncode == 2
    assert "cannot reach the scheduler at tcp://127.0.0.1:9" in done.stderr
    assert not (tmp_path / "out.zarr").exists()
