"""Decoded accuracy where the quantiser's arithmetic used to lose the signal:
a multiplier past the 16-bit range, a range below 1e-5, a multiplier whose
reciprocal overflows."""
import pathlib

import numpy as np
import pytest

from conftest import header_multiplier
from quorvanet import CompressionOptions, compress_signal, decompress_signal

ECG_FILE = pathlib.Path(__file__).resolve().parents[2] / "bench" / "data" / "ecg_360hz.u16"


def relative_error(data, options=None):
    out = decompress_signal(compress_signal(data, options))
    return np.abs(out.astype(np.float64) - data).max() / (data.max() - data.min())


def ecg_millivolts():
    return ((np.fromfile(ECG_FILE, dtype="<u2").astype(np.float64) - 1024) / 200).astype(np.float32)


def test_a_large_quant_multiplier_is_lowered_not_clamped():
    ecg = ecg_millivolts()
    options = CompressionOptions(quant_multiplier=1e6)
    assert relative_error(ecg, options) < relative_error(ecg)
    assert header_multiplier(compress_signal(ecg, options)) < 1e6


@pytest.mark.parametrize("amplitude", [4e-6, 4e-12, 4e-30])
def test_small_ranges_keep_their_shape(amplitude):
    shape = np.sin(np.arange(4096) / 40)
    small = (amplitude * shape).astype(np.float32)
    unit = shape.astype(np.float32)
    assert len(np.unique(small)) > 4000
    # Relative to its range, the small signal decodes as well as the same
    # shape at unit size (to within float rounding of the small values).
    assert relative_error(small) < 2 * relative_error(unit) + 1e-6


@pytest.mark.parametrize("multiplier", [1e-39, 2.9e-39, 1e-45])
def test_multipliers_whose_reciprocal_overflows_fall_back_to_the_scale(signal, multiplier):
    container = compress_signal(signal, CompressionOptions(scale=10, quant_multiplier=multiplier))
    assert header_multiplier(container) == 1024.0
    assert np.isfinite(decompress_signal(container)).all()
