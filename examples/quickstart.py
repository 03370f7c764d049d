"""Compress a sensor-like trace with the default options and with the arans
coder, restore it, and print size, ratio and largest error."""

import numpy as np

from quorvanet import CompressionOptions, compress_signal, decompress_signal

# Ten seconds at 500 Hz: two tones, a slow drift and a little noise.
t = np.arange(5000) / 500.0
rng = np.random.default_rng(1)
signal = (
    np.sin(2 * np.pi * 1.2 * t)
    + 0.3 * np.sin(2 * np.pi * 7.5 * t)
    + 0.05 * t
    + rng.normal(0.0, 0.01, t.size)
).astype(np.float32)

for label, options in [
    ("default", None),
    ("arans, db4", CompressionOptions(method="db4", coder="arans")),
]:
    container = compress_signal(signal, options)
    restored = decompress_signal(container)
    ratio = signal.nbytes / len(container)
    max_error = float(np.max(np.abs(restored - signal)))
    print(f"{label:>10}: {len(container)} bytes, ratio {ratio:.1f}, max error {max_error:.5f}")
