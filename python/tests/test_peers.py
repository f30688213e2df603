"""Against independent computations in SciPy, in double precision, to
stated tolerances (max |difference| on images with values in [0, 1]; the
measured worst cases on these sizes are 2.4e-7 for the sampled kernel, 3.5e-7
for the DFT and 5e-7 for the DCT)."""

import numpy as np
import pytest
import scipy.fft
import scipy.ndimage as ndi

import scalon
from conftest import random_image

SIZES = [(64, 64), (97, 130), (256, 200)]
SIGMAS = [0.8, 2.0, 5.0]


@pytest.mark.parametrize("sigma", SIGMAS)
def test_sampled_kernel_against_gaussian_filter(sigma):
    for i, (rows, cols) in enumerate(SIZES):
        a = random_image(rows, cols, seed=i)
        r = scalon.sampled_kernel_radius(sigma, 3)
        want = ndi.gaussian_filter(a.astype(np.float64), sigma, mode="reflect", radius=r)
        assert np.abs(scalon.sampled_kernel(a, sigma, 3) - want).max() < 5e-7


@pytest.mark.parametrize("sigma", SIGMAS)
def test_dft_against_fourier_gaussian(sigma):
    for i, (rows, cols) in enumerate(SIZES):
        a = random_image(rows, cols, seed=i)
        spectrum = ndi.fourier_gaussian(np.fft.fft2(a.astype(np.float64)), sigma)
        want = np.fft.ifft2(spectrum).real
        assert np.abs(scalon.dft(a, sigma) - want).max() < 1e-6


@pytest.mark.parametrize("sigma", SIGMAS)
def test_dct_against_a_gaussian_in_the_dctn_domain(sigma):
    for i, (rows, cols) in enumerate(SIZES):
        a = random_image(rows, cols, seed=i)
        # DCT-II coefficient (i, j) is the cosine of frequency (i/(2h), j/(2w))
        # cycles a sample: the Gaussian's transfer function there is
        # exp(-sigma^2 pi^2 / 2 ((j/w)^2 + (i/h)^2)).
        fy = np.arange(rows)[:, None] / rows
        fx = np.arange(cols)[None, :] / cols
        weight = np.exp(-(sigma * sigma * np.pi**2 / 2) * (fx**2 + fy**2))
        want = scipy.fft.idctn(scipy.fft.dctn(a.astype(np.float64), type=2) * weight, type=2)
        assert np.abs(scalon.dct(a, sigma) - want).max() < 1e-6

