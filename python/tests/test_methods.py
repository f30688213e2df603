"""The four smoothing functions: the same bits as the C++ library, for every
array layout, dtype, stack, thread count and Python thread; refusals as
exceptions with the library's texts and nothing on standard error."""

import os
import subprocess
import sys
import traceback
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import scalon
from conftest import assert_same_bits, random_image

# (method, function, sigma, extra parameter): the parameter is k for the
# sampled kernel, gamma for Lindeberg.
CASES = [
    ("dct", lambda a, s, p, **kw: scalon.dct(a, s, **kw), 1.0, 0),
    ("dct", lambda a, s, p, **kw: scalon.dct(a, s, **kw), 4.5, 0),
    ("dft", lambda a, s, p, **kw: scalon.dft(a, s, **kw), 1.0, 0),
    ("dft", lambda a, s, p, **kw: scalon.dft(a, s, **kw), 3.3, 0),
    ("sampled_kernel", lambda a, s, p, **kw: scalon.sampled_kernel(a, s, p, **kw), 0.7, 10),
    ("sampled_kernel", lambda a, s, p, **kw: scalon.sampled_kernel(a, s, p, **kw), 2.0, 3),
    ("lindeberg", lambda a, s, p, **kw: scalon.lindeberg(a, s, p, **kw), 0.8, 0.0),
    ("lindeberg", lambda a, s, p, **kw: scalon.lindeberg(a, s, p, **kw), 1.5, 0.5),
]
IDS = [f"{m}-{s}-{p}" for m, _, s, p in CASES]
SIZES = [(1, 1), (1, 37), (29, 1), (16, 16), (33, 20), (64, 48), (100, 75)]


@pytest.mark.parametrize("method,fn,sigma,param", CASES, ids=IDS)
def test_same_bits_as_the_library(reference, method, fn, sigma, param):
    for i, (rows, cols) in enumerate(SIZES):
        a = random_image(rows, cols, seed=i)
        assert_same_bits(fn(a, sigma, param), reference(method, a, sigma, param))


@pytest.mark.parametrize("method,fn,sigma,param", CASES, ids=IDS)
def test_layouts_dtypes_and_stacks_give_the_plane_result(method, fn, sigma, param):
    a = random_image(40, 24, seed=3)
    want = fn(a, sigma, param)

    # float32 C-contiguous input is used as it is, read-only or not.
    ro = a.copy()
    ro.flags.writeable = False
    assert_same_bits(fn(ro, sigma, param), want)
    # Non-contiguous, Fortran-ordered, float64 and integer inputs are converted.
    wide = np.zeros((40, 48), np.float32)
    wide[:, ::2] = a
    assert_same_bits(fn(wide[:, ::2], sigma, param), want)
    assert_same_bits(fn(np.asfortranarray(a), sigma, param), want)
    assert_same_bits(fn(a.astype(np.float64), sigma, param), want)
    levels = (a * 255).astype(np.uint8)
    # Integer levels are scaled as skimage.img_as_float32 scales them.
    assert_same_bits(fn(levels, sigma, param),
                     fn(levels.astype(np.float32) / np.float32(255), sigma, param))
    # A stack is smoothed image by image, into out= as well.
    stack = np.stack([a, a[::-1].copy(), 1 - a]).reshape(3, 1, 40, 24)
    out = np.full(stack.shape, np.nan, np.float32)
    got = fn(stack, sigma, param, out=out)
    assert got is out
    for j in range(3):
        assert_same_bits(got[j, 0], fn(stack[j, 0], sigma, param))
    # out= may be the input itself.
    b = a.copy()
    assert fn(b, sigma, param, out=b) is b
    assert_same_bits(b, want)
    # Every thread count gives the same bits.
    for t in (1, 2, 3):
        assert_same_bits(fn(a, sigma, param, threads=t), want)


@pytest.mark.parametrize("method,fn,sigma,param", CASES, ids=IDS)
def test_views_at_every_offset_give_the_aligned_result(method, fn, sigma, param):
    # a.ravel()[1:]-style views: contiguous float32 planes at every 4-byte
    # offset of a 64-byte aligned buffer, as input and as out=.
    failing = []
    for rows, cols in [(40, 24), (24, 24), (32, 48), (30, 40), (1, 64), (33, 20)]:
        a = random_image(rows, cols, seed=rows * cols)
        want = fn(a, sigma, param)
        buf = np.zeros(a.size + 32, np.float32)
        base = (-(buf.ctypes.data // 4)) % 16
        for off in range(16):
            view = buf[base + off:base + off + a.size].reshape(a.shape)
            view[...] = a
            if not np.array_equal(fn(view, sigma, param).view(np.uint32), want.view(np.uint32)):
                failing.append(f"{rows}x{cols} input at {4 * off} bytes")
            out = np.zeros(a.size + 32, np.float32)
            ob = (-(out.ctypes.data // 4)) % 16
            got = fn(a, sigma, param, out=out[ob + off:ob + off + a.size].reshape(a.shape))
            if not np.array_equal(got.view(np.uint32), want.view(np.uint32)):
                failing.append(f"{rows}x{cols} out= at {4 * off} bytes")
    assert not failing, f"{len(failing)} placements differ: " + ", ".join(failing)


@pytest.mark.parametrize("method,fn,sigma,param", CASES[::2], ids=IDS[::2])
def test_concurrent_calls_give_each_call_its_single_threaded_result(method, fn, sigma, param):
    images = [random_image(64 + 3 * i, 80 - 2 * i, seed=100 + i) for i in range(8)]
    want = [fn(a, sigma, param, threads=1) for a in images]
    with ThreadPoolExecutor(max_workers=4) as pool:
        got = list(pool.map(lambda a: fn(a, sigma, param), images * 3))
    for i, g in enumerate(got):
        assert_same_bits(g, want[i % len(images)])


def test_input_is_left_unchanged():
    a = random_image(30, 31, seed=5)
    keep = a.copy()
    for fn in (lambda x: scalon.dct(x, 2), lambda x: scalon.dft(x, 2),
               lambda x: scalon.sampled_kernel(x, 2, 3), lambda x: scalon.lindeberg(x, 1, 0.5)):
        fn(a)
        assert_same_bits(a, keep)


REFUSALS = [
    (lambda a: scalon.dct(a, float("nan")), ValueError, "sigma must be a number, not nan"),
    (lambda a: scalon.dft(a, float("nan")), ValueError, "sigma must be a number, not nan"),
    (lambda a: scalon.sampled_kernel(a, -1), ValueError, "sigma must be ≥ 0, not -1"),
    (lambda a: scalon.sampled_kernel(a, -0.25, 3), ValueError, "sigma must be ≥ 0, not -0.25"),
    (lambda a: scalon.sampled_kernel(a, float("nan"), 3), ValueError,
     "sigma must be a number ≥ 0, not nan"),
    (lambda a: scalon.sampled_kernel(a, 1e30, 3), ValueError,
     "the kernel radius trunc(k*sigma) must fit a C int; sigma = 1e+30 and k = 3 give "
     "k*sigma = 3e+30"),
    (lambda a: scalon.sampled_kernel(a, 2, 2.5), ValueError,
     "k must be a whole number such as 3 or 3.0, not 2.5"),
    (lambda a: scalon.sampled_kernel(a, 2, float("inf")), ValueError,
     "k must be a whole number such as 3 or 3.0, not inf"),
    (lambda a: scalon.sampled_kernel(a, 1, 2**31), ValueError,
     "k must lie within a C int (-2**31 to 2**31 - 1), not 2147483648"),
    (lambda a: scalon.lindeberg(a, 1, 1.5), ValueError, "gamma must lie in [0, 1], not 1.5"),
    (lambda a: scalon.lindeberg(a, 1, float("nan")), ValueError,
     "gamma must lie in [0, 1], not nan"),
    (lambda a: scalon.lindeberg(a, 1e5), ValueError,
     "sigma = 100000 and gamma = 0.5 need about 2.4e+11 Lindeberg steps "
     "(4*trunc(1 + 8*(1 - gamma/2)*sigma**2)), more than a C int holds; use a smaller sigma "
     "or another method"),
    (lambda a: scalon.lindeberg(a, float("nan"), 0.5), ValueError,
     "sigma must be a number, not nan"),
    (lambda a: scalon.dct(a[:0], 1), ValueError,
     "an image needs at least one row and one column, not shape (0, 9)"),
    (lambda a: scalon.sampled_kernel(np.stack([a, a])[:, :, :0], 1), ValueError,
     "an image needs at least one row and one column, not shape (2, 8, 0)"),
    (lambda a: scalon.semigroup("sampled_kernel", a, -2, 3), ValueError,
     "sigma must be ≥ 0, not -2"),
    (lambda a: scalon.semigroup("dct", a, 1, 2.5), ValueError,
     "N must be a whole number such as 3 or 3.0, not 2.5"),
]


@pytest.mark.parametrize("call,exc,text", REFUSALS, ids=[r[2][:40] for r in REFUSALS])
def test_refusals_raise_with_a_message_for_the_caller_and_print_nothing(capfd, call, exc, text):
    with pytest.raises(exc) as info:
        call(random_image(8, 9, seed=1))
    assert str(info.value) == text
    # Neither the library's module path nor its check expressions reach the
    # caller, in the message or in the chained exceptions of a traceback.
    shown = "".join(traceback.format_exception(info.type, info.value, info.tb))
    assert "src/lib_scalon" not in shown and "check failed" not in shown
    assert capfd.readouterr() == ("", "")


def test_defaults_are_the_commands_and_an_integral_float_k_is_k():
    a = random_image(30, 41, seed=6)
    assert_same_bits(scalon.sampled_kernel(a, 2.0), scalon.sampled_kernel(a, 2.0, 3))
    assert_same_bits(scalon.lindeberg(a, 1.5), scalon.lindeberg(a, 1.5, 0.5))
    for k in (3.0, np.float64(3), np.float32(3), np.array(3.0)):
        assert_same_bits(scalon.sampled_kernel(a, 2.0, k), scalon.sampled_kernel(a, 2.0, 3))
    assert scalon.sampled_kernel_radius(2.5) == scalon.sampled_kernel_radius(2.5, 3) == 7
    assert scalon.sampled_kernel_radius(2.5, 4.0) == 10
    assert scalon.lindeberg_steps(1.0) == scalon.lindeberg_steps(1.0, 0.5)
    # The semigroup's defaults as well.
    assert scalon.semigroup("sampled_kernel", a, 1.0, 2).rmse == \
        scalon.semigroup("sampled_kernel", a, 1.0, 2, k=3).rmse
    assert scalon.semigroup("lindeberg", a, 1.0, 2).rmse == \
        scalon.semigroup("lindeberg", a, 1.0, 2, gamma=0.5).rmse


def test_the_namespace_holds_the_public_names_only():
    import types

    public = {n for n in dir(scalon) if not n.startswith("_")}
    # Submodules (scalon.dask once imported) may join the public names.
    extra = {n for n in public - set(scalon.__all__)
             if not isinstance(getattr(scalon, n), types.ModuleType)
             or not getattr(scalon, n).__name__.startswith("scalon.")}
    assert extra == set()
    assert all(hasattr(scalon, n) for n in scalon.__all__)
    assert {"np", "os", "threading", "numbers", "operator", "NamedTuple"} & public == set()


def test_the_methods_own_edge_values_are_accepted():
    a = random_image(12, 13, seed=2)
    # gamma is not examined when no step is taken (gamma = 7 makes the step
    # count negative); k < 0 gives zeros; k = 0 copies.
    assert_same_bits(scalon.lindeberg(a, 1, 7.0), a)
    assert not np.any(scalon.sampled_kernel(a, 2, -1))
    assert_same_bits(scalon.sampled_kernel(a, 2, 0), a)
    # Only sigma**2 enters the transform methods.
    assert_same_bits(scalon.dct(a, -2), scalon.dct(a, 2))


@pytest.mark.parametrize(
    "call",
    [
        lambda a: scalon.dct(a.ravel(), 1),                              # not an image
        lambda a: scalon.dct(a, 1, out=np.empty((8, 8), np.float32)),      # wrong shape
        lambda a: scalon.dct(a, 1, out=np.empty(a.shape, np.float64)),     # wrong dtype
        lambda a: scalon.dct(a, 1, out=np.empty((9, 8), np.float32).T),    # not C-contiguous
        lambda a: scalon.dct(a, 1, threads=-1),
        lambda a: scalon.semigroup("dct", a, 1, 0),
        lambda a: scalon.semigroup("gauss", a, 1, 2),
        lambda a: scalon.dct(a, 1, channel_axis=0),                        # no channel axis to take
        lambda a: scalon.semigroup("dct", np.stack([a, a]), 1, 2),          # not a plane
    ],
)
def test_shapes_and_arguments_the_binding_refuses(call):
    with pytest.raises(ValueError):
        call(random_image(8, 9, seed=1))


def test_read_only_out_is_refused():
    a = random_image(8, 9, seed=1)
    out = np.empty_like(a)
    out.flags.writeable = False
    with pytest.raises(ValueError):
        scalon.dft(a, 1, out=out)


MEMORY_SCRIPT = r"""
import resource, sys
import numpy as np
import scalon
a = np.zeros((4096, 4096), np.float32)
o = np.zeros_like(a)
vm = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize")) * 1024
# Room for small blocks, not for the transforms' two 64 MiB scratch planes.
resource.setrlimit(resource.RLIMIT_AS, (vm + 40 * 2**20, resource.RLIM_INFINITY))
for name in ("dct", "dft"):
    try:
        getattr(scalon, name)(a, 2.0, out=o)
        print(name, "no error")
    except MemoryError as e:
        print(name, "MemoryError", e)
"""


def test_scratch_memory_that_cannot_be_obtained_raises_memory_error():
    # In a child process, whose address space is then limited.
    r = subprocess.run([sys.executable, "-c", MEMORY_SCRIPT], capture_output=True, text=True,
                       timeout=60, env=os.environ)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "dct MemoryError not enough memory for scalon.dct on an image of 4096 x 4096",
        "dft MemoryError not enough memory for scalon.dft on an image of 4096 x 4096",
    ]
    assert r.stderr == ""


def test_float32_c_contiguous_input_and_out_are_not_copied():
    # numpy reports its allocations to tracemalloc; a copy of a 4 MiB plane
    # in or out would show. The library's own scratch is not traced.
    import tracemalloc

    a = random_image(1024, 1024, seed=4)
    o = np.empty_like(a)
    calls = [lambda: scalon.dct(a, 2, out=o), lambda: scalon.dft(a, 2, out=o),
             lambda: scalon.sampled_kernel(a, 2, 3, out=o), lambda: scalon.lindeberg(a, 0.5, 0.5, out=o)]
    for call in calls:
        call()
        tracemalloc.start()
        call()
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        assert peak < a.nbytes // 8
    # A float64 input is converted once: one float32 copy.
    b = a.astype(np.float64)
    tracemalloc.start()
    scalon.sampled_kernel(b, 2, 3, out=o)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    assert a.nbytes <= peak < a.nbytes * 1.5
