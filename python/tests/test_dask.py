"""scalon.dask: the tiled local methods and the per-image transform methods
give the whole-array result bit for bit, for every chunking, on the threaded
scheduler and on a local cluster of worker processes."""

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


def test_stacks_are_tiled_along_the_last_two_axes_only():
    stack = np.stack([random_image(ROWS, COLS, seed=s) for s in range(4)]).reshape(2, 2, ROWS, COLS)
    x = da.from_array(stack, chunks=(1, 2, 25, 30))
    with dask.config.set(scheduler="threads"):
        assert_same_bits(sd.sampled_kernel(x, 1.5, 3).compute(), scalon.sampled_kernel(stack, 1.5, 3))
        assert_same_bits(sd.lindeberg(x, 0.6, 0.25).compute(), scalon.lindeberg(stack, 0.6, 0.25))
        assert_same_bits(sd.dct(x, 2.0).compute(), scalon.dct(stack, 2.0))
        assert_same_bits(sd.dft(x, 2.0).compute(), scalon.dft(stack, 2.0))
    # The transform methods see whole images: a block is a group of images.
    assert sd.dft(x, 2.0).chunks[-2:] == ((ROWS,), (COLS,))


def test_refusals_are_raised_when_the_graph_is_built():
    x = da.zeros((8, 8), chunks=4)
    with pytest.raises(ValueError, match="sigma>=0"):
        sd.sampled_kernel(x, -1.0, 3)
    with pytest.raises(ValueError, match=r"\(0 <= gamma\)"):
        sd.lindeberg(x, 1.0, 2.0)
    with pytest.raises(ValueError, match="sigma is not a number"):
        sd.dft(x, float("nan"))


@pytest.fixture(scope="module")
def cluster_client():
    distributed = pytest.importorskip("distributed")
    cluster = distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0"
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
                         (sd.lindeberg(x, 1.0, 0.5), scalon.lindeberg(a, 1.0, 0.5))):
        got = cluster_client.compute(tiled).result(timeout=120)
        assert_same_bits(got, want=whole)
    stack = np.stack([a, 1 - a, a[::-1].copy()])
    s = da.from_array(stack, chunks=(1, 100, 100))
    got = cluster_client.compute(sd.dct(s, 3.0)).result(timeout=120)
    assert_same_bits(got, scalon.dct(stack, 3.0))
