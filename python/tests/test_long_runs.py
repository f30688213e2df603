"""Long runs: progress callbacks, Ctrl-C, and thread counts a notebook asks for."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import scalon
import scalon.dask as sd
from conftest import assert_same_bits, random_image


def test_progress_callback_hears_every_sweep_and_leaves_the_bits():
    img = random_image(64, 80, 3)
    steps, _ = scalon.lindeberg_steps(2.0, 0.5)
    seen = []
    got = scalon.lindeberg(img, 2.0, 0.5, progress=lambda done, total: seen.append((done, total)))
    assert seen == [(d, steps) for d in range(4, steps + 1, 4)]
    assert_same_bits(got, scalon.lindeberg(img, 2.0, 0.5, threads=1))
    # A stack counts the steps of all its planes.
    seen.clear()
    scalon.lindeberg(np.stack([img, img]), 1.0, 0.5, progress=lambda d, t: seen.append((d, t)))
    n1, _ = scalon.lindeberg_steps(1.0, 0.5)
    assert seen[-1] == (2 * n1, 2 * n1) and len(seen) == 2 * n1 // 4


class Bar:
    """A tqdm-like object: update(n) adds n."""

    def __init__(self):
        self.n = 0
        self.calls = 0

    def update(self, n):
        self.n += n
        self.calls += 1


class TotalBar(Bar):
    """A bar with tqdm's total (None when not given) and refresh()."""

    def __init__(self, total=None):
        super().__init__()
        self.total = total
        self.refreshed_with = []

    def refresh(self):
        self.refreshed_with.append(self.total)


def test_a_bar_without_a_total_is_given_the_whole_calls_total():
    img = random_image(40, 44, 1)
    steps, _ = scalon.lindeberg_steps(1.5)
    bar = TotalBar()
    scalon.lindeberg(np.stack([img, img, img]), 1.5, progress=bar)
    assert bar.total == 3 * steps and bar.n == 3 * steps and bar.refreshed_with == [3 * steps]
    # A total the caller chose is left as it is.
    bar = TotalBar(total=100)
    scalon.lindeberg(img, 1.5, progress=bar)
    assert bar.total == 100 and bar.n == steps and bar.refreshed_with == []
    # The other methods report their own units (transforms, rows): a stack
    # counts them for every plane and ends at the total.
    for method in (scalon.dct, scalon.dft, scalon.sampled_kernel):
        bar, seen = TotalBar(), []
        method(np.stack([img, img]), 2.0, progress=bar)
        method(np.stack([img, img]), 2.0, progress=lambda d, t: seen.append((d, t)))
        assert bar.total == bar.n == seen[-1][0] == seen[-1][1] > 0, method.__name__
        assert all(t == seen[-1][1] for _, t in seen)
    # The semigroup's whole flow: the direct smoothing and N more.
    bar = TotalBar()
    scalon.semigroup("dft", img, 1.0, 3, progress=bar)
    assert bar.total == bar.n == 4


def test_a_tqdm_bar_is_given_its_total():
    tqdm = pytest.importorskip("tqdm")
    steps, _ = scalon.lindeberg_steps(1.5)
    with open(os.devnull, "w") as sink, tqdm.tqdm(file=sink) as bar:
        scalon.lindeberg(random_image(40, 44, 1), 1.5, progress=bar)
        assert bar.total == bar.n == steps


@pytest.mark.parametrize("method,kw", [("lindeberg", {"gamma": 0.5}), ("dct", {}),
                                       ("sampled_kernel", {"k": 3})])
def test_semigroup_progress_counts_the_whole_flow(method, kw):
    img = random_image(40, 50, 5)
    bar = Bar()
    got = scalon.semigroup(method, img, 1.0, 3, progress=bar, **kw)
    want = scalon.semigroup(method, img, 1.0, 3, threads=1, **kw)
    assert_same_bits(got.iterated, want.iterated)
    if method == "lindeberg":
        direct, _ = scalon.lindeberg_steps(np.float32(1.0 * np.sqrt(np.float32(3))), 0.5)
        each, _ = scalon.lindeberg_steps(1.0, 0.5)
        assert bar.n == direct + 3 * each
    else:
        assert bar.n == 4 and bar.calls == 4  # the direct smoothing and three more


def test_an_exception_from_the_callback_stops_the_call_and_propagates():
    img = random_image(64, 64, 7)
    calls = []

    def stop(done, total):
        calls.append(done)
        raise RuntimeError("enough")

    with pytest.raises(RuntimeError, match="enough"):
        scalon.lindeberg(img, 3.0, 0.5, progress=stop)
    assert calls == [4]
    with pytest.raises(RuntimeError, match="enough"):
        scalon.semigroup("dct", img, 1.0, 5, progress=stop)


def interrupted_after(seconds, fn):
    """Sends SIGINT to this process after `seconds` while fn runs; returns
    the time KeyboardInterrupt took to arrive after the signal. Python's own
    SIGINT handler is installed for the time, also when the suite was
    started with SIGINT ignored (nohup, some CI runners)."""
    sent = []
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)

    def send():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(seconds, send)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            fn()
            time.sleep(30)  # a call that ended before the signal: wait for it here
    finally:
        timer.cancel()
        signal.signal(signal.SIGINT, previous)
    return time.monotonic() - sent[0]


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(),
                    reason="signals reach the main thread only")
@pytest.mark.parametrize("call", [
    lambda img: scalon.lindeberg(img, 60.0, 0.5),  # minutes of steps
    lambda img: scalon.semigroup("lindeberg", img, 3.0, 2000, gamma=0.5),
    lambda img: scalon.semigroup("sampled_kernel", img, 3.0, 100000, k=3),
], ids=["lindeberg", "semigroup_lindeberg", "semigroup_sampled_kernel"])
def test_keyboard_interrupt_reaches_the_caller_of_a_long_call(call):
    img = random_image(256, 256, 9)
    assert interrupted_after(0.3, lambda: call(img)) < 2.0


# A child that smooths one 8192 x 8192 plane on one thread (seconds of work)
# and says when the call began and when it ended, on the clock that the
# parent reads too (CLOCK_MONOTONIC is one clock for every process).
CTRL_C_CHILD = textwrap.dedent(
    """
    import signal, sys, time, numpy as np, scalon
    # Python leaves SIGINT ignored when it starts so (a background job, a
    # runner that ignores it): the child takes the handler Python installs
    # on a terminal.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    a = np.zeros((8192, 8192), np.float32)
    out = np.ones_like(a)
    call = {"dct": lambda: scalon.dct(a, 3.0, out=out, threads=1),
            "dft": lambda: scalon.dft(a, 3.0, out=out, threads=1),
            "sampled_kernel": lambda: scalon.sampled_kernel(a, 40.0, out=out, threads=1),
            "lindeberg": lambda: scalon.lindeberg(a, 30.0, out=out, threads=1)}[sys.argv[1]]
    print("start", flush=True)
    try:
        call()
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
    else:
        print("finished", time.monotonic(), flush=True)
    """
)
@pytest.mark.parametrize("method", ["dct", "dft", "sampled_kernel", "lindeberg"])
def test_ctrl_c_ends_a_long_call_within_half_a_second(method):
    child = subprocess.Popen([sys.executable, "-c", CTRL_C_CHILD, method],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    try:
        assert child.stdout.readline() == "start\n", child.stderr.read()
        time.sleep(0.3)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    what, when = out.split()
    assert what == "interrupted", f"the call {what} without KeyboardInterrupt\n{err}"
    assert float(when) - sent < 0.5


def test_a_huge_thread_count_starts_no_more_threads_than_cpus():
    img = random_image(600, 400, 11)
    want = scalon.lindeberg(img, 2.0, 0.5, threads=1)
    before = len(os.listdir("/proc/self/task"))
    got = scalon.lindeberg(img, 2.0, 0.5, threads=10**9)
    assert_same_bits(got, want)
    # The pool keeps its threads: at most one fewer than the CPUs, some of
    # which earlier calls may have started already.
    assert len(os.listdir("/proc/self/task")) < before + os.cpu_count()


@pytest.mark.parametrize("fn,args", [(sd.lindeberg, (1.0, 0.5)), (sd.sampled_kernel, (1.0, 3)),
                                     (sd.dct, (1.0,)), (sd.dft, (1.0,))])
@pytest.mark.parametrize("threads", [-1, 2**40, 1.5, "2"])
def test_dask_checks_threads_when_the_graph_is_built(fn, args, threads):
    x = np.zeros((8, 8), np.float32)
    with pytest.raises((ValueError, TypeError)):
        fn(x, *args, threads=threads)
