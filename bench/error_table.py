"""Decoded error of the signals whose coefficients used to pass the 16-bit
range of the quantiser (and were clamped), and of a range below 1e-5.

Prints one line per case: the maximum absolute error over the value range,
and that error in quantiser steps (range / multiplier, the multiplier being
2^scale or the one given). Run with the quorvanet to measure importable, e.g.
    python bench/error_table.py [--large]
--large adds the 2^27-sample pulse train (about 3 GB of memory), whose
sequential float32 sum stops growing near 2^24, so that its recorded mean is
0.125 instead of 0.95.
"""
import pathlib
import struct
import sys

import numpy as np

from quorvanet import CompressionOptions, compress_signal, decompress_signal

ECG_FILE = pathlib.Path(__file__).resolve().parent / "data" / "ecg_360hz.u16"


def step(n):
    return np.where(np.arange(n) < n // 2, 0.0, 1.0).astype(np.float32)


def walk(n, seed=1):
    return np.cumsum(np.random.default_rng(seed).normal(size=n)).astype(np.float32)


def plateau(n):
    """1 for the last 90 % of the samples, 0 before."""
    return np.where(np.arange(n) < n // 10, 0.0, 1.0).astype(np.float32)


def pulse_train(n, period=4096):
    """1 with a dip to 0 for 5 % of every period."""
    return np.where(np.arange(n) % period < period // 20, 0.0, 1.0).astype(np.float32)


def ecg():
    return ((np.fromfile(ECG_FILE, dtype="<u2").astype(np.float64) - 1024) / 200).astype(np.float32)


def small_sine():
    return (4e-6 * np.sin(np.arange(4096) / 40)).astype(np.float32)


def row(name, data, method="cdf97", scale=11, quant_multiplier=None):
    options = CompressionOptions(method=method, scale=scale, quant_multiplier=quant_multiplier)
    container = compress_signal(data, options)
    out = decompress_signal(container)
    value_range = float(data.max()) - float(data.min())
    error = float(np.abs(out.astype(np.float64) - data).max()) / value_range
    nominal = quant_multiplier if quant_multiplier else 2.0**scale
    recorded = struct.unpack_from("<f", container, 36)[0]
    print(f"{name:34} {method:6} {scale:3} {error:10.6f} {error * nominal:10.1f} "
          f"{recorded:12.6g}", flush=True)


def main():
    print(f"{'signal':34} {'method':6} {'sc':>3} {'err/range':>10} {'steps':>10} {'recorded m':>12}")
    s = step(65536)
    for method in ("db4", "sym4", "cdf97"):
        for scale in (10, 11, 12):
            row("step 0->1, 65536", s, method, scale)
    w = walk(1 << 20)
    for scale in (10, 11, 12):
        row("random walk, 2^20", w, "db4", scale)
    e = ecg()
    row("ECG, default", e)
    row("ECG, quant_multiplier=1e6", e, quant_multiplier=1e6)
    p = plateau(8192)
    for scale in (10, 11):
        row("90 % plateau, 8192", p, "db4", scale)
    row("pulse train 5 % dips, 2^20", pulse_train(1 << 20), "cdf97", 11)
    row("4e-6 sin(i/40), 4096", small_sine(), "cdf97", 11)
    if "--large" in sys.argv:
        row("pulse train 5 % dips, 2^27", pulse_train(1 << 27), "cdf97", 11)


if __name__ == "__main__":
    main()
