#!/usr/bin/env python3
"""quorvanet beside its peers, measured in one process, printed as one table.

Peers, each tuned per signal to the same or better PSNR than quorvanet at its
default options:
  zfp       zfpy, 1-D fixed-accuracy mode, at the largest tolerance that
            reaches quorvanet's PSNR (tolerances are powers of two: zfp only
            uses the tolerance's binary exponent);
  q+d+zstd  numcodecs FixedScaleOffset (round((x - min) / step) as int32),
            Delta and Zstd at its default level, with the largest step that
            reaches quorvanet's PSNR;
  zlib      zlib level 6 on the raw float32 bytes (lossless).
A second quorvanet row uses the deflate coder.

Signals: the ECG record of bench/data (MIT-BIH 208, 360 Hz), the speech
recordings of alsa-utils (/usr/share/sounds/alsa/*.wav, concatenated), three
sines plus noise, a random walk and white noise. The recorded signals are
tiled to length, copy k scaled by 1 + 0.05 sin(2.4 k) so that no coder sees an
exact repeat.

Columns: ratio (float32 bytes / compressed bytes); max error in units of
range/4096 (range = max - min of the signal); PSNR in dB relative to the range;
compress and decompress Msamples/s (median of --runs runs after one warm-up);
extra peak resident memory per sample while compressing and while
decompressing (beyond the returned float32 array), each measured in a fresh
subprocess; quorvanet's default throughput as a ratio to the row's.

Usage:  python bench/compare.py [--sizes 1M,10M] [--runs 5] [--write bench/RESULTS.md]
                               [--stage-bench build/bench/bench/quorvanet_bench]
Needs:  pip install . -r bench/requirements.txt
"""

from __future__ import annotations

import argparse
import gc
import importlib.metadata
import json
import math
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time
import wave
import zlib
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
ECG_FILE = HERE / "data" / "ecg_360hz.u16"
SPEECH_DIR = Path("/usr/share/sounds/alsa")
SIGNALS = ("ecg", "speech", "sines", "walk", "noise")


# ---------------------------------------------------------------- signals

def tile_with_gains(record: np.ndarray, n: int) -> np.ndarray:
    copies = -(-n // len(record))
    gains = 1.0 + 0.05 * np.sin(2.4 * np.arange(copies))
    tiled = (gains[:, None] * record[None, :].astype(np.float64)).reshape(-1)[:n]
    return tiled.astype(np.float32)


def load_ecg() -> np.ndarray:
    raw = np.fromfile(ECG_FILE, dtype="<u2").astype(np.float64)
    return ((raw - 1024.0) / 200.0).astype(np.float32)


def load_speech() -> np.ndarray | None:
    parts = []
    for path in sorted(SPEECH_DIR.glob("*.wav")):
        with wave.open(str(path)) as w:
            if w.getsampwidth() != 2 or w.getnchannels() != 1:
                continue
            pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
        parts.append(pcm.astype(np.float32) / 32768.0)
    return np.concatenate(parts) if parts else None


def make_signal(name: str, n: int) -> np.ndarray | None:
    if name == "ecg":
        return tile_with_gains(load_ecg(), n)
    if name == "speech":
        speech = load_speech()
        return None if speech is None else tile_with_gains(speech, n)
    t = np.arange(n, dtype=np.float64)
    if name == "sines":
        rng = np.random.default_rng(1)
        x = (np.sin(2 * np.pi * 0.00361 * t) + 0.5 * np.sin(2 * np.pi * 0.0173 * t + 1.0)
             + 0.25 * np.sin(2 * np.pi * 0.131 * t + 2.0) + rng.normal(0.0, 0.05, n))
        return x.astype(np.float32)
    if name == "walk":
        return np.cumsum(np.random.default_rng(2).normal(0.0, 1.0, n)).astype(np.float32)
    if name == "noise":
        return np.random.default_rng(3).normal(0.0, 1.0, n).astype(np.float32)
    raise ValueError(name)


# ----------------------------------------------------------------- codecs

def import_numcodecs():
    """numcodecs' package init parses zfpy's version as dotted integers, which
    fails for a post-release such as 1.0.1.post0. Only during that import,
    zfpy's version is reported without its post-release part."""
    real_version = importlib.metadata.version

    def version(name):
        v = real_version(name)
        if name == "zfpy" and ".post" in v:
            v = v.split(".post")[0]
        return v

    importlib.metadata.version = version
    try:
        import numcodecs  # noqa: F401
        from numcodecs import Delta, FixedScaleOffset, Zstd
    finally:
        importlib.metadata.version = real_version
    return Delta, FixedScaleOffset, Zstd


class Quorvanet:
    def __init__(self, coder: str | None = None):
        import quorvanet
        self.q = quorvanet
        self.options = None if coder is None else quorvanet.CompressionOptions(coder=coder)
        self.name = "quorvanet" if coder is None else f"quorvanet {coder}"

    def spec(self):
        return {"kind": "quorvanet", "coder": None if self.options is None else self.name.split()[1]}

    def compress(self, x):
        return self.q.compress_signal(x, self.options)

    def decompress(self, b):
        return self.q.decompress_signal(b)


class Zfp:
    name = "zfp"

    def __init__(self, tolerance: float):
        import zfpy
        self.zfpy = zfpy
        self.tolerance = tolerance

    def spec(self):
        return {"kind": "zfp", "tolerance": self.tolerance}

    def compress(self, x):
        return self.zfpy.compress_numpy(x, tolerance=self.tolerance)

    def decompress(self, b):
        return self.zfpy.decompress_numpy(b)


class QuantDeltaZstd:
    name = "q+d+zstd"

    def __init__(self, offset: float, step: float):
        Delta, FixedScaleOffset, Zstd = import_numcodecs()
        self.offset, self.step = offset, step
        self.fso = FixedScaleOffset(offset=offset, scale=1.0 / step, dtype="<f4", astype="<i4")
        self.delta = Delta(dtype="<i4")
        self.zstd = Zstd()

    def spec(self):
        return {"kind": "qdz", "offset": self.offset, "step": self.step}

    def compress(self, x):
        return self.zstd.encode(self.delta.encode(self.fso.encode(x)))

    def decompress(self, b):
        return self.fso.decode(self.delta.decode(self.zstd.decode(b)))


class Zlib:
    name = "zlib"

    def spec(self):
        return {"kind": "zlib"}

    def compress(self, x):
        return zlib.compress(memoryview(x).cast("B"), 6)

    def decompress(self, b):
        return np.frombuffer(zlib.decompress(b), dtype="<f4")


def codec_from_spec(spec):
    kind = spec["kind"]
    if kind == "quorvanet":
        return Quorvanet(spec["coder"])
    if kind == "zfp":
        return Zfp(spec["tolerance"])
    if kind == "qdz":
        return QuantDeltaZstd(spec["offset"], spec["step"])
    return Zlib()


# ---------------------------------------------------------------- metrics

def quality(x: np.ndarray, y: np.ndarray):
    """(max error in range/4096 units, PSNR in dB relative to the range)."""
    x64, y64 = x.astype(np.float64), np.asarray(y, dtype=np.float64)
    value_range = float(x64.max() - x64.min())
    err = np.abs(x64 - y64)
    rmse = math.sqrt(float(np.mean(err * err)))
    max_units = float(err.max()) / (value_range / 4096.0)
    psnr = math.inf if rmse == 0 else 20.0 * math.log10(value_range / rmse)
    return max_units, psnr


def psnr_of(codec, x):
    return quality(x, codec.decompress(codec.compress(x)))[1]


def cmodel_decisions_per_sample(x):
    """D, the binary decisions per sample that quorvanet's default coder
    makes on `x`: one per coefficient and 1 + w more per non-zero one, w being
    its band's magnitude width. The coefficients are read back from a
    deflate-coded container of the same signal (the coders share them), cut
    into bands by the CDF 9/7 size rule of the default method."""
    import quorvanet
    blob = quorvanet.compress_signal(x, quorvanet.CompressionOptions(coder="deflate"))
    levels = blob[12]
    coefficients = np.frombuffer(zlib.decompress(blob[52:], -15), dtype="<i2").astype(np.int32)
    m, sizes = max(len(x), 10), []
    for _ in range(levels):
        approximation, details = max(m - m // 2, 2), max(m // 2, 2)
        sizes.append(details)
        m = approximation
    lengths = [m] + sizes
    total, offset = 0, 0
    for length in lengths:
        band = coefficients[offset:offset + length]
        offset += length
        width = max(int(np.abs(band).max(initial=0)).bit_length(), 1)
        total += length + int(np.count_nonzero(band)) * (1 + width)
    return total / len(x)


def tune_zfp(x, target):
    """Largest power-of-two tolerance whose PSNR is at least `target`."""
    value_range = float(x.max()) - float(x.min())
    hi = math.floor(math.log2(value_range)) if value_range > 0 else 0
    lo = hi - 40
    while lo < hi:  # invariant: 2^lo meets the target (at worst nearly lossless)
        mid = (lo + hi + 1) // 2
        if psnr_of(Zfp(2.0 ** mid), x) >= target:
            lo = mid
        else:
            hi = mid - 1
    return Zfp(2.0 ** lo)


def tune_qdz(x, target):
    """Largest step (from the uniform-noise estimate down in 1% steps) whose
    PSNR is at least `target`."""
    value_range = float(x.max()) - float(x.min())
    rmse = value_range / 10.0 ** (target / 20.0)
    step = rmse * math.sqrt(12.0)
    offset = float(x.min())
    for _ in range(400):
        codec = QuantDeltaZstd(offset, step)
        if psnr_of(codec, x) >= target:
            return codec
        step *= 0.99
    return codec


def median_seconds(fn, runs):
    fn()  # warm-up
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


# ----------------------------------------------------------------- memory

def _status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def memory_probe(request):
    """Runs in a fresh interpreter: extra peak resident bytes of one operation."""
    x = np.load(request["signal"])
    codec = codec_from_spec(request["codec"])
    data = Path(request["compressed"]).read_bytes() if request["op"] == "decompress" else None
    # Warm-up on a small input, so that lazy imports and first-use tables are
    # not charged to the operation.
    small = x[:4096].copy()
    codec.decompress(codec.compress(small))
    del small
    gc.collect()
    with open("/proc/self/clear_refs", "w") as f:  # reset the peak (VmHWM)
        f.write("5")
    before = _status_kib("VmRSS")
    result = codec.compress(x) if request["op"] == "compress" else codec.decompress(data)
    peak = _status_kib("VmHWM")
    del result
    return (peak - before) * 1024


def measure_memory(codec, op, signal_path, compressed_path):
    request = {"codec": codec.spec(), "op": op, "signal": str(signal_path), "compressed": str(compressed_path)}
    out = subprocess.run([sys.executable, __file__, "--memory-probe", json.dumps(request)],
                         check=True, capture_output=True, text=True)
    return int(out.stdout.strip())


def memory_supported():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        _status_kib("VmHWM")
        return True
    except OSError:
        return False


# ------------------------------------------------------------------- main

def parse_size(text):
    text = text.strip().upper()
    factor = {"K": 1_000, "M": 1_000_000}.get(text[-1], 1)
    return int(float(text[:-1] if factor > 1 else text) * factor)


def size_label(n):
    return f"{n // 1_000_000}M" if n % 1_000_000 == 0 else (f"{n // 1000}k" if n % 1000 == 0 else str(n))


def measure_signal(name, n, runs, with_memory, tmp):
    x = make_signal(name, n)
    if x is None:
        return []
    qv = Quorvanet()
    target = quality(x, qv.decompress(qv.compress(x)))[1]
    decisions = cmodel_decisions_per_sample(x)
    codecs = [qv, Quorvanet("deflate"), tune_zfp(x, target), tune_qdz(x, target), Zlib()]
    signal_path = Path(tmp) / f"{name}-{n}.npy"
    np.save(signal_path, x)
    rows = []
    for codec in codecs:
        blob = codec.compress(x)
        y = codec.decompress(blob)
        max_units, psnr = quality(x, y)
        t_c = median_seconds(lambda: codec.compress(x), runs)
        t_d = median_seconds(lambda: codec.decompress(blob), runs)
        row = {"signal": name, "n": n, "codec": codec.name, "ratio": 4.0 * n / len(blob),
               "max_err": max_units, "psnr": psnr, "c_ms": n / t_c / 1e6, "d_ms": n / t_d / 1e6,
               "c_mem": None, "d_mem": None, "decisions": decisions}
        if with_memory:
            compressed_path = Path(tmp) / "compressed.bin"
            compressed_path.write_bytes(bytes(blob))
            row["c_mem"] = measure_memory(codec, "compress", signal_path, compressed_path) / n
            row["d_mem"] = (measure_memory(codec, "decompress", signal_path, compressed_path) - 4 * n) / n
        rows.append(row)
        del blob, y
        gc.collect()
    signal_path.unlink()
    base = rows[0]
    for row in rows:
        row["c_rel"] = base["c_ms"] / row["c_ms"]
        row["d_rel"] = base["d_ms"] / row["d_ms"]
    return rows


def fmt(v, spec):
    return "-" if v is None else (("inf" if math.isinf(v) else format(v, spec)))


def table(rows):
    head = ["signal", "n", "codec", "ratio", "max err", "PSNR dB", "comp MS/s", "decomp MS/s",
            "comp B/S", "decomp B/S", "qv/row comp", "qv/row decomp"]
    lines = ["| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|"]
    for r in rows:
        cells = [r["signal"], size_label(r["n"]), r["codec"], fmt(r["ratio"], ".2f"), fmt(r["max_err"], ".3f"),
                 fmt(r["psnr"], ".1f"), fmt(r["c_ms"], ".1f"), fmt(r["d_ms"], ".1f"), fmt(r["c_mem"], ".1f"),
                 fmt(r["d_mem"], ".1f"), fmt(r["c_rel"], ".2f"), fmt(r["d_rel"], ".2f")]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


LEGEND = """\
Columns:
  ratio          float32 bytes / compressed bytes
  max err        largest |restored - original|, in units of range / 4096
                 (range = max - min of the signal; 1.0 is one step of a
                 12-bit quantiser over the range)
  PSNR dB        20 log10(range / RMS error); inf for a lossless row
  comp MS/s, decomp MS/s
                 million samples per second, median of --runs timed runs
                 after one warm-up
  comp B/S, decomp B/S
                 extra peak resident memory, in bytes per sample, while
                 compressing (the compressed output included) and while
                 decompressing (beyond the returned float32 array), each
                 measured in a fresh subprocess; - when not measured
  qv/row comp, qv/row decomp
                 quorvanet's default throughput divided by the row's:
                 above 1, quorvanet at its defaults is faster
Targets (one line each; met = yes or NO):
  speed / zfp's  quorvanet's MS/s over zfp's at the same or better PSNR
  D              binary decisions per sample that the default coder
                 (cmodel) makes on the signal; its compress memory budget
                 is 10 + 2 D bytes per sample
  deflate coder  MS/s of the deflate row on the ECG against fixed limits"""


def targets(rows):
    """The issue's targets that this table can check, one line each."""
    by = {(r["signal"], r["n"], r["codec"]): r for r in rows}
    lines = ["| target | signal | n | measured | limit | met |", "|---|---|---|---|---|---|"]

    def line(what, r, measured, limit, ok):
        lines.append(f"| {what} | {r['signal']} | {size_label(r['n'])} | {measured} | {limit} | {'yes' if ok else 'NO'} |")

    for (signal, n, codec), r in by.items():
        if codec != "quorvanet":
            continue
        zfp = by.get((signal, n, "zfp"))
        if zfp and zfp["psnr"] >= r["psnr"]:
            need = 0.6 if signal == "noise" else 1.0
            line("compress speed / zfp's", r, f"{r['c_ms'] / zfp['c_ms']:.2f}",
                 f">= {need}", r["c_ms"] >= need * zfp["c_ms"])
            line("decompress speed / zfp's", r, f"{r['d_ms'] / zfp['d_ms']:.2f}", f">= {need}",
                 r["d_ms"] >= need * zfp["d_ms"])
        if r["c_mem"] is not None:
            budget = 10 + 2 * r["decisions"]
            line(f"compress extra B/sample (D = {r['decisions']:.2f})", r, f"{r['c_mem']:.1f}", f"<= {budget:.1f}",
                 r["c_mem"] <= budget)
            line("decompress extra B/sample", r, f"{r['d_mem']:.1f}", "<= 10", r["d_mem"] <= 10)
        d = by.get((signal, n, "quorvanet deflate"))
        if d and signal == "ecg":
            line("deflate coder compress MS/s", d, f"{d['c_ms']:.1f}", ">= 20", d["c_ms"] >= 20)
            line("deflate coder decompress MS/s", d, f"{d['d_ms']:.1f}", ">= 100", d["d_ms"] >= 100)
    return "\n".join(lines)


def stage_figures(bench_binary, n, runs):
    """The cmodel coder against its own targets, from the Google Benchmark
    suite (bench/CMakeLists.txt) at n samples: the median of `runs`
    repetitions of each coder benchmark."""
    out = subprocess.run([str(bench_binary), f"--samples={n}", "--benchmark_filter=^cmodel_(en|de)code/",
                          f"--benchmark_repetitions={runs}", "--benchmark_report_aggregates_only=true",
                          "--benchmark_format=json", "--benchmark_min_time=0.5"],
                         check=True, capture_output=True, text=True).stdout
    lines = [f"cmodel coder alone, Google Benchmark suite at {size_label(n)} samples (median of {runs}):", "",
             "| benchmark | decisions/sample | ns/decision | ns/sample | budget ns/sample | met |",
             "|---|---|---|---|---|---|"]
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name", "median" if runs == 1 else None) != "median":
            continue
        per_sample, budget = b["time/sample"] * 1e9, b["budget_ns/sample"]
        lines.append(f"| {b['run_name']} | {b['decisions/sample']:.2f} | {b['time/decision'] * 1e9:.2f} | "
                     f"{per_sample:.1f} | {budget:.1f} | {'yes' if per_sample <= budget else 'NO'} |")
    return "\n".join(lines)


def version_of(name):
    try:
        return importlib.metadata.version(name)
    except importlib.metadata.PackageNotFoundError:
        return "?"


def machine_description():
    model = "?"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
        mem_kib = int(next(l for l in open("/proc/meminfo") if l.startswith("MemTotal")).split()[1])
        memory = f"{mem_kib / 2**20:.0f} GiB"
    except (OSError, StopIteration):
        memory = "?"
    load = ", ".join(f"{v:.1f}" for v in os.getloadavg())
    return (f"{model}, {os.cpu_count()} logical CPUs, {memory} RAM, load average {load} at the start; "
            f"{platform.system()} {platform.release()}; "
            f"Python {platform.python_version()}, NumPy {np.__version__}, quorvanet {version_of('quorvanet')}, "
            f"zfpy {version_of('zfpy')}, numcodecs {version_of('numcodecs')}, zlib {zlib.ZLIB_RUNTIME_VERSION}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0], epilog=LEGEND,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="1M,10M",
                        help="comma-separated sample counts, with k or M for thousands or millions (default: 1M,10M)")
    parser.add_argument("--signals", default=",".join(SIGNALS),
                        help=f"comma-separated signals to measure, of {', '.join(SIGNALS)} (default: all)")
    parser.add_argument("--runs", type=int, default=5, help="timed runs per measurement, after one warm-up (default: 5)")
    parser.add_argument("--no-memory", action="store_true", help="skip the peak-memory subprocesses")
    parser.add_argument("--write", metavar="PATH", help="also write the table and machine to this Markdown file")
    parser.add_argument("--stage-bench", metavar="BINARY",
                        help="also run the cmodel benchmarks of this quorvanet_bench binary and add their table")
    parser.add_argument("--memory-probe", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.memory_probe:
        print(memory_probe(json.loads(args.memory_probe)))
        return 0

    with_memory = not args.no_memory and memory_supported()
    machine = machine_description()
    print(machine, flush=True)
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for n in (parse_size(s) for s in args.sizes.split(",")):
            for name in args.signals.split(","):
                started = time.perf_counter()
                got = measure_signal(name, n, args.runs, with_memory, tmp)
                if not got:
                    print(f"({name}: not available here, skipped)", file=sys.stderr)
                print(f"  {name} {size_label(n)}: {time.perf_counter() - started:.0f} s", file=sys.stderr, flush=True)
                rows.extend(got)
    text = (table(rows) + "\n\nTargets (quorvanet at default options, zfp at the same or better PSNR):\n\n"
            + targets(rows) + "\n\n```\n" + LEGEND + "\n```")
    if args.stage_bench:
        text += "\n\n" + stage_figures(args.stage_bench, parse_size(args.sizes.split(",")[0]), args.runs)
    print(text)
    if args.write:
        write_results(Path(args.write), machine, text)
    return 0


BEGIN, END = "<!-- compare.py: begin -->", "<!-- compare.py: end -->"


def write_results(path, machine, text):
    """Replaces the part of `path` between the BEGIN and END markers (the
    whole file when it has none), keeping the commentary around it."""
    stamp = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    block = f"{BEGIN}\nWritten by `python bench/compare.py` on {stamp}.\n\nMachine: {machine}.\n\n{text}\n{END}"
    old = path.read_text() if path.exists() else ""
    if BEGIN in old and END in old:
        head, rest = old.split(BEGIN, 1)
        new = head + block + rest.split(END, 1)[1]
    else:
        new = f"# Benchmark results\n\n{block}\n"
    path.write_text(new)


if __name__ == "__main__":
    sys.exit(main())
