"""The traps a notebook user falls into first: integer images, arrays that
are not real numbers, parameters given as text, shapes that cannot be held,
the package's version and help, writes cut by an interrupt or a signal, and
worker processes started while other threads smooth.
"""

import inspect
import multiprocessing
import os
import pathlib
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import scalon
from conftest import ROOT, assert_same_bits, random_image
from test_files import png_bytes


def test_uint8_levels_give_exactly_the_plane_the_programs_read(tmp_path):
    levels = (np.arange(64 * 48) * 37 % 256).astype(np.uint8).reshape(48, 64)
    assert set(np.unique(levels)) == set(range(256))
    path = tmp_path / "levels.png"
    path.write_bytes(png_bytes(levels[..., None]))
    read = scalon.read_png(path)
    # The conversion alone, and through each method.
    assert_same_bits(scalon.linear_conversion(levels), scalon.linear_conversion(read))
    assert_same_bits(scalon._as_planes(levels), read)
    assert_same_bits(scalon.dct(levels, 2), scalon.dct(read, 2))
    assert_same_bits(scalon.lindeberg(levels, 1, 0.5), scalon.lindeberg(read, 1, 0.5))


@pytest.mark.parametrize(
    "values, dtype, want",
    [
        ([0, 1, 65535, 32768], np.uint16, [0, 1 / 65535, 1, 32768 / 65535]),
        ([-128, -1, 0, 127], np.int8, [-1, -1 / 127, 0, 1]),
        ([-32768, 0, 32767], np.int16, [-1, 0, 1]),
        ([0, 2**32 - 1], np.uint32, [0, 1]),
        ([-(2**31), 2**31 - 1], np.int32, [-1, 1]),
        ([False, True], np.bool_, [0, 1]),
    ],
)
def test_integer_and_bool_arrays_are_scaled_as_skimage_scales_them(values, dtype, want):
    a = np.array([values, values], dtype=dtype)
    got = scalon._as_planes(a)
    assert got.dtype == np.float32
    np.testing.assert_array_equal(got[0], np.float32(want))
    skimage = pytest.importorskip("skimage")
    # skimage multiplies by 1/max where scalon divides: at most one unit in
    # the last place apart.
    np.testing.assert_array_max_ulp(got, skimage.img_as_float32(a), maxulp=1)
    # The smoothing functions see the same scaled plane.
    assert_same_bits(scalon.dft(a, 1), scalon.dft(got, 1))


@pytest.mark.parametrize(
    "call",
    [
        lambda: scalon.dct(np.ones((4, 4), np.complex64), 1),
        lambda: scalon.dft(np.ma.masked_array(np.ones((4, 4)), mask=np.eye(4)), 1),
        lambda: scalon.dct(np.ones((4, 4), object), 1),
        lambda: scalon.dct(np.full((4, 4), "1"), 1),
        lambda: scalon.write_png("never.png", np.ones((4, 4), np.complex128)),
        lambda: scalon.linear_conversion(np.ma.masked_array(np.ones((4, 4)))),
        lambda: scalon.dct(np.ones((4, 4)), "2"),
        lambda: scalon.lindeberg(np.ones((4, 4)), 1, "0.5"),
        lambda: scalon.sampled_kernel(np.ones((4, 4)), 1, "3"),
        lambda: scalon.sampled_kernel(np.ones((4, 4)), b"1", 3),
        lambda: scalon.semigroup("dct", np.ones((4, 4)), "2", 2),
        lambda: scalon.lindeberg_steps(1, "0.5"),
    ],
)
def test_what_is_not_a_real_number_raises_type_error(call, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError):
        call()
    assert list(tmp_path.iterdir()) == []


def test_shapes_are_refused_before_any_copy():
    # 2**31 columns of a broadcast scalar: 8 GiB once copied. Under a 1 GiB
    # cap on the address space beyond what the interpreter holds, the
    # refusal must be a ValueError, not a MemoryError from the copy.
    script = textwrap.dedent(
        """
        import resource, numpy as np, scalon
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        with open("/proc/self/statm") as f:
            used = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + (1 << 30), hard))
        for dtype in (np.float32, np.float64, np.uint8):
            for shape in ((1, 2**31), (2**31, 1)):
                try:
                    scalon.dct(np.broadcast_to(dtype(0), shape), 1.0)
                except ValueError:
                    continue
                raise SystemExit(f"{dtype.__name__} {shape} was not refused")
        """
    )
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr


def test_version_help_and_field_docs():
    text = (ROOT / "CMakeLists.txt").read_text()
    assert scalon.__version__ == re.search(r"project\(scalon VERSION ([0-9.]+)", text).group(1)
    for name in scalon.__all__:
        obj = getattr(scalon, name)
        if callable(obj) and not isinstance(obj, type):
            assert "ForwardRef" not in str(inspect.signature(obj)), name
    for field in scalon.Semigroup._fields:
        doc = getattr(scalon.Semigroup, field).__doc__
        assert doc and not doc.startswith("Alias for field"), field


# A child that writes a large plane over and over with `threads` threads, into
# out.png in its working folder.
WRITER = textwrap.dedent(
    """
    import signal, sys, threading, numpy as np, scalon
    # Python's own SIGINT handler, also when the suite was started with
    # SIGINT ignored (nohup, some CI runners), which a child inherits.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    threads = int(sys.argv[1])
    plane = (np.arange(2500 * 2500, dtype=np.float32).reshape(2500, 2500) % 251) / 251
    def loop(i):
        while True:
            scalon.write_png(f"out{i}.png", plane)
    workers = [threading.Thread(target=loop, args=(i,), daemon=True) for i in range(1, threads)]
    for w in workers:
        w.start()
    loop(0)
    """
)


def temporaries(folder):
    return [p.name for p in pathlib.Path(folder).iterdir() if p.name.startswith(".")]


@pytest.mark.parametrize("sig, threads", [(signal.SIGINT, 1), (signal.SIGTERM, 20)])
def test_interrupt_or_sigterm_during_writes_leaves_no_temporary_file(tmp_path, sig, threads):
    child = subprocess.Popen(
        [sys.executable, "-c", WRITER, str(threads)],
        cwd=tmp_path,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)},
        stderr=subprocess.PIPE,
    )
    deadline = time.monotonic() + 60
    while not temporaries(tmp_path) and time.monotonic() < deadline:
        time.sleep(0.001)
    assert temporaries(tmp_path), "no write was seen in progress"
    child.send_signal(sig)
    try:
        _, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:  # the signal did not end it: no writer is left running
            child.kill()
            child.communicate()
    if sig == signal.SIGINT:
        # Python's own handler: KeyboardInterrupt once the write in progress
        # has ended, uncaught, so that Python ends by SIGINT.
        assert b"KeyboardInterrupt" in err
        assert child.returncode == -signal.SIGINT
    else:
        # Python leaves SIGTERM's default: the process ends by it, after the
        # writes' temporary files are removed.
        assert child.returncode == -signal.SIGTERM
    assert temporaries(tmp_path) == []
    for p in tmp_path.iterdir():
        assert scalon.read_png(p).shape == (2500, 2500)


def test_a_write_cut_by_the_file_size_limit_raises_and_leaves_the_old_file(tmp_path):
    # Python ignores SIGXFSZ: the write fails with EFBIG instead.
    (tmp_path / "out.png").write_bytes(b"old")
    script = textwrap.dedent(
        """
        import errno, resource, numpy as np, scalon
        resource.setrlimit(resource.RLIMIT_FSIZE, (50000, 50000))
        plane = np.random.default_rng(1).random((1000, 1000), dtype=np.float32)
        try:
            scalon.write_png("out.png", plane)
        except OSError as e:
            raise SystemExit(0 if "out.png" in str(e) else str(e))
        raise SystemExit("the write did not fail")
        """
    )
    r = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    assert [p.name for p in tmp_path.iterdir()] == ["out.png"]
    assert (tmp_path / "out.png").read_bytes() == b"old"


# Worker processes of multiprocessing started while other threads of this
# process run the DCT and DFT (the library's FFTW lock and thread pool in
# use): with fork the child has only the forking thread, and must find no
# lock held by a thread it does not have. Every child computes its own
# smoothing, on several threads, and must give the parent's bits; a child
# that hangs fails the test at the deadline.
def _smooth_in_worker(task):
    method, seed = task
    fn = scalon.dct if method == "dct" else scalon.dft
    return fn(random_image(97, 130, seed), 2.5, threads=3).tobytes()


class _Busy:
    """Threads that smooth until stopped (the binding releases the GIL)."""

    def __init__(self):
        self.stop = threading.Event()
        self.rounds = 0
        self.threads = [threading.Thread(target=self._run, args=(fn, 200 + 37 * i), daemon=True)
                        for i, fn in enumerate([scalon.dct, scalon.dft, scalon.dct, scalon.dft])]

    def _run(self, fn, side):
        img = random_image(side, side + 11, side)
        while not self.stop.is_set():
            fn(img, 3.0, threads=2)
            self.rounds += 1

    def __enter__(self):
        for t in self.threads:
            t.start()
        while self.rounds < 8:
            time.sleep(0.001)
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join()


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # fork of a threaded process
@pytest.mark.parametrize("method", ["fork", "forkserver", "spawn"])
def test_worker_processes_started_while_threads_smooth_give_the_parents_bits(method):
    tasks = [(m, seed) for seed in range(12) for m in ("dct", "dft")]
    want = [_smooth_in_worker(t) for t in tasks]
    ctx = multiprocessing.get_context(method)
    with _Busy():
        # One task a process: 24 processes started while the threads work.
        pool = ctx.Pool(2, maxtasksperchild=1)
        try:
            got = pool.map_async(_smooth_in_worker, tasks, chunksize=1).get(timeout=300)
        finally:
            pool.terminate()
            pool.join()
    assert got == want
