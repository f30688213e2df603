"""Shared fixtures of the Python tests.

The tests run against the package on PYTHONPATH (scripts/test puts the
build tree's build/python first). SCALON_BIN_DIR names the build folder that
holds the programs and scalon_py_reference (build/ and build/python/); the
tests that compare with them are skipped when it is not set, as after a
plain pip install.
"""

import os
import pathlib
import subprocess

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
DATA = ROOT / "data"
PNGSUITE = ROOT / "tests" / "data" / "pngsuite"


def random_image(rows, cols, seed, lo=0.0, hi=1.0, dtype=np.float32):
    """Reproducible samples in [lo, hi)."""
    rng = np.random.default_rng(seed)
    return (lo + (hi - lo) * rng.random((rows, cols))).astype(dtype)


def bits(a):
    """The bit patterns of a float32 array, for exact comparisons."""
    return np.ascontiguousarray(a, dtype=np.float32).view(np.uint32)


def assert_same_bits(got, want):
    got_bits, want_bits = bits(got), bits(want)
    assert got_bits.shape == want_bits.shape
    diff = np.flatnonzero(got_bits != want_bits)
    assert diff.size == 0, (
        f"{diff.size} of {got_bits.size} samples differ, the first at flat index {diff[0]}: "
        f"{np.ravel(got)[diff[0]]!r} against {np.ravel(want)[diff[0]]!r}"
    )


@pytest.fixture(scope="session")
def bin_dir():
    d = os.environ.get("SCALON_BIN_DIR")
    if not d:
        pytest.skip("SCALON_BIN_DIR not set: no built programs to compare with")
    return pathlib.Path(d)


@pytest.fixture(scope="session")
def run_program(bin_dir):
    """Runs a built program; returns the completed process (output captured)."""

    def run(name, *args, cwd=None):
        path = bin_dir / name
        if not path.exists():
            path = bin_dir / "python" / name
        assert path.exists(), f"{path} not built"
        return subprocess.run(
            [str(path), *map(str, args)], capture_output=True, cwd=cwd, timeout=120
        )

    return run


@pytest.fixture(scope="session")
def reference(run_program, tmp_path_factory):
    """The plain C++ function on a float32 plane, outside the binding."""
    folder = tmp_path_factory.mktemp("reference")
    count = [0]

    def smooth(method, plane, sigma, param=0):
        plane = np.ascontiguousarray(plane, dtype=np.float32)
        rows, cols = plane.shape
        count[0] += 1
        src, dst = folder / f"in{count[0]}.raw", folder / f"out{count[0]}.raw"
        plane.tofile(src)
        r = run_program(
            "scalon_py_reference", method, cols, rows, repr(float(sigma)), param, src, dst
        )
        assert r.returncode == 0, r.stderr.decode()
        return np.fromfile(dst, dtype=np.float32).reshape(rows, cols)

    return smooth


@pytest.fixture(scope="session")
def coffee():
    return DATA / "coffee.png"
