"""Against the programs: the PNG a smoothing command writes is write_png of
the Python result, byte for byte, and a demonstration's three files and RMSE
line are those of scalon.semigroup."""

import numpy as np
import pytest

import scalon
from conftest import PNGSUITE

# (program argument lists after IN SIGMA, the Python call)
SMOOTHING = [
    ("scalon_dct", [], lambda a, s: scalon.dct(a, s)),
    ("scalon_dft", [], lambda a, s: scalon.dft(a, s)),
    ("scalon_sampled_kernel", [3], lambda a, s: scalon.sampled_kernel(a, s, 3)),
    ("scalon_lindeberg", [0.5], lambda a, s: scalon.lindeberg(a, s, 0.5)),
]
INPUTS = ["coffee", PNGSUITE / "basn6a08.png", PNGSUITE / "basn3p04.png"]


@pytest.mark.parametrize("program,extra,fn", SMOOTHING, ids=[s[0] for s in SMOOTHING])
def test_smoothing_commands_write_the_python_result(run_program, tmp_path, coffee, program,
                                                    extra, fn):
    for i, path in enumerate(INPUTS):
        path = coffee if path == "coffee" else path
        for sigma in (1.3, 2.0):
            out = tmp_path / f"{i}_{sigma}_prog.png"
            r = run_program(program, path, sigma, *extra, out)
            assert r.returncode == 0 and r.stderr == b"", r.stderr
            mine = tmp_path / f"{i}_{sigma}_py.png"
            scalon.write_png(mine, fn(scalon.read_png(path), sigma))
            assert out.read_bytes() == mine.read_bytes(), f"{path} sigma {sigma}"


DEMOS = [
    ("demo_scalon_dct", [], "dct", {}),
    ("demo_scalon_dft", [], "dft", {}),
    ("demo_scalon_sampled_kernel", [3], "sampled_kernel", {"k": 3}),
    ("demo_scalon_lindeberg", [0.5], "lindeberg", {"gamma": 0.5}),
]


@pytest.mark.parametrize("program,extra,method,kw", DEMOS, ids=[d[0] for d in DEMOS])
def test_demonstrations_give_the_semigroup_results(run_program, tmp_path, coffee, program,
                                                   extra, method, kw):
    image = scalon.read_png(coffee)[:120, :150]
    scalon.write_png(tmp_path / "in.png", image)
    image = scalon.read_png(tmp_path / "in.png")
    for sigma, n in ((0.9, 1), (1.2, 3), (0.8, 4)):
        label = tmp_path / f"r{n}"
        r = run_program(program, tmp_path / "in.png", sigma, *extra, n, label)
        assert r.returncode == 0 and r.stderr == b"", r.stderr
        result = scalon.semigroup(method, image, sigma, n, **kw)
        assert r.stdout.decode() == "RMSE = %g \n" % result.rmse
        for suffix, plane in (("direct", result.direct), ("iter", result.iterated),
                              ("diff", result.difference)):
            scalon.write_png(tmp_path / f"py_{suffix}.png", plane)
            assert (tmp_path / f"r{n}_{suffix}.png").read_bytes() == \
                (tmp_path / f"py_{suffix}.png").read_bytes(), f"{suffix} sigma {sigma} N {n}"


def test_semigroup_is_the_flow_of_the_smoothing_functions():
    a = scalon.read_png(PNGSUITE / "basn2c08.png")
    result = scalon.semigroup("sampled_kernel", a, 1.1, 3, k=4)
    direct_sigma = np.float32(np.float32(1.1) * np.sqrt(np.float64(np.float32(3))))
    assert np.array_equal(result.direct, scalon.sampled_kernel(a, direct_sigma, 4))
    it = a
    for _ in range(3):
        it = scalon.sampled_kernel(it, 1.1, 4)
    assert np.array_equal(result.iterated, it)
    diff = result.direct - result.iterated
    assert np.array_equal(result.difference, scalon.linear_conversion(diff))
    # The RMSE of a single-precision running sum, within rounding of the exact one.
    exact = np.sqrt(np.mean(diff.astype(np.float64) ** 2))
    assert result.rmse == pytest.approx(exact, rel=1e-4)
    # N = 1: both smoothings are the same computation.
    one = scalon.semigroup("lindeberg", a, 1.0, 1, gamma=0.3)
    assert one.rmse == 0.0 and np.array_equal(one.direct, one.iterated)
