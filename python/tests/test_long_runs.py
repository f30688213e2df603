"""Long runs: progress callbacks, Ctrl-C, and thread counts a notebook asks for."""

import os
import signal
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
