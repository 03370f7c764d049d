"""Compress the five-minute ECG record in bench/data/ at a few settings, print
ratio and largest error of each, and draw original, restored signal and error
of the default setting as a PNG (when matplotlib is installed).

    python examples/ecg.py [--output ecg.png]
"""

import argparse
from pathlib import Path

import numpy as np
import numpy.typing as npt

from quorvanet import CompressionOptions, compress_signal, decompress_signal

RECORD = Path(__file__).resolve().parents[1] / "bench" / "data" / "ecg_360hz.u16"
RATE_HZ = 360


def load_ecg_mv() -> npt.NDArray[np.float32]:
    """The record's ADC readings in millivolts: (v - 1024) / 200."""
    readings = np.fromfile(RECORD, dtype="<u2")
    return ((readings.astype(np.float64) - 1024.0) / 200.0).astype(np.float32)


def draw(path: Path, original: npt.NDArray[np.float32], restored: npt.NDArray[np.float32], title: str) -> None:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: no picture (pip install matplotlib)")
        return
    window = slice(0, 4 * RATE_HZ)  # the first four seconds
    t = np.arange(original.size)[window] / RATE_HZ
    fig, axes = plt.subplots(3, 1, sharex=True, figsize=(9, 6), constrained_layout=True)
    axes[0].plot(t, original[window], lw=0.8)
    axes[0].set_ylabel("original (mV)")
    axes[1].plot(t, restored[window], lw=0.8, color="tab:green")
    axes[1].set_ylabel("restored (mV)")
    axes[2].plot(t, 1000.0 * (restored[window] - original[window]), lw=0.8, color="tab:red")
    axes[2].set_ylabel("error (µV)")
    axes[2].set_xlabel("time (s)")
    fig.suptitle(title)
    fig.savefig(path, dpi=120)
    plt.close(fig)
    print(f"wrote {path}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--output", type=Path, default=Path("ecg.png"), help="PNG file to write (default: ecg.png)")
    args = parser.parse_args()

    ecg = load_ecg_mv()
    print(f"ECG: {ecg.size} samples at {RATE_HZ} Hz, {ecg.nbytes} bytes as float32")
    settings = [
        ("default (cdf97, scale 11, low)", CompressionOptions()),
        ("scale 8", CompressionOptions(scale=8)),
        ("scale 8, cutoff high", CompressionOptions(scale=8, cutoff="high")),
        ("db4, arans", CompressionOptions(method="db4", coder="arans")),
    ]
    pictured = None
    for label, options in settings:
        container = compress_signal(ecg, options)
        restored = decompress_signal(container)
        pictured = restored if pictured is None else pictured
        max_error_uv = 1000.0 * float(np.max(np.abs(restored - ecg)))
        print(f"{label:>32}: {len(container):7d} bytes, ratio {ecg.nbytes / len(container):5.1f}, "
              f"max error {max_error_uv:6.1f} µV")

    assert pictured is not None
    draw(args.output, ecg, pictured, "ECG, default options: first four seconds")


if __name__ == "__main__":
    main()
