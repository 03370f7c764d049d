"""Properties over generated inputs: arbitrary arrays and options round-trip
to the right length, finite wherever the input allows; arbitrary damage to a
valid container gives one of the system's messages or the recorded length."""
import re
import struct

import numpy as np
from hypothesis import HealthCheck, event, given, settings, strategies as st
from hypothesis.extra.numpy import arrays

from quorvanet import CompressionOptions, compress_signal, decompress_signal
from conftest import assert_raises, overflow_message, real_looking_signal

METHODS = ["cdf53", "cdf97", "db4", "sym4"]
CODERS = [None, "deflate", "arans", "cmodel", "auto"]

options_strategy = st.builds(
    CompressionOptions,
    method=st.sampled_from(METHODS),
    scale=st.integers(6, 12),
    cutoff=st.sampled_from(["low", "medium", "high"]),
    coder=st.sampled_from(CODERS),
    quant_multiplier=st.none() | st.floats(width=32) | st.floats(0.5, 5000.0, width=32),
)

# Exact f32 values, so that arrays of either width hold them unchanged.
SPECIAL = [float(np.float32(v)) for v in (
    0.0, -0.0, float("nan"), float("inf"), float("-inf"), 1e-45, -1e-45, 1.1754942e-38,
    3.4028235e38, -3.4028235e38, 1e-30, 1e30)]


def elements(width):
    return st.one_of(
        st.floats(width=width),                              # anything at all
        st.floats(-1e6, 1e6, width=width),                   # ordinary ranges
        st.floats(-2.0**-116, 2.0**-116, width=width),       # tiny and subnormal
        st.sampled_from(SPECIAL),
    )


@st.composite
def signals(draw):
    dtype = draw(st.sampled_from([np.float32, np.float64]))
    width = 32 if dtype is np.float32 else 64
    n = draw(st.integers(1, 10_000))
    if draw(st.booleans()):
        data = arrays(dtype, n, elements=elements(width))
        return draw(data)
    # A smooth signal with a few special values dropped in.
    base = real_looking_signal(n, seed=draw(st.integers(0, 1000))).astype(dtype)
    base *= dtype(draw(st.sampled_from([1e-30, 1e-3, 1.0, 1e6, 1e30])))
    for index, value in draw(st.lists(st.tuples(st.integers(0, n - 1), st.sampled_from(SPECIAL)),
                                      max_size=5)):
        base[index] = value
    return base


def sanitised_f32(data):
    with np.errstate(over="ignore"):
        x = data.astype(np.float32)  # IEEE rounding to nearest, as the module narrows
    x = np.where(np.isnan(x), np.float32(0), x)
    x = np.where(x == np.inf, np.float32(1), x)
    return np.where(x == -np.inf, np.float32(0), x).astype(np.float32)


@settings(max_examples=100, deadline=None, suppress_health_check=[HealthCheck.too_slow,
                                                                  HealthCheck.data_too_large])
@given(data=signals(), options=options_strategy)
def test_arbitrary_arrays_round_trip(data, options):
    with np.errstate(over="ignore"):
        overflows = np.flatnonzero(np.isfinite(data) & np.isinf(data.astype(np.float32)))
    if len(overflows):
        i = overflows[0]
        assert_raises(lambda: compress_signal(data, options), ValueError, overflow_message(data[i], i))
        event("float64 beyond float32 refused")
        return
    s = sanitised_f32(data)
    with np.errstate(over="ignore"):
        value_range = s.max() - s.min()
    if np.isinf(value_range):
        try:
            compress_signal(data, options)
        except ValueError as exc:
            assert str(exc).startswith("Unsupported compression configuration '")
            return
        raise AssertionError("a range beyond f32 was compressed")
    event("compressed")

    container = compress_signal(data, options)
    assert struct.unpack_from("<I", container, 16)[0] == len(data)
    out = decompress_signal(container)
    assert out.dtype == np.float32 and out.shape == data.shape
    multiplier = np.float32(struct.unpack_from("<f", container, 36)[0])
    with np.errstate(over="ignore", divide="ignore"):
        assert np.isfinite(np.float32(1) / multiplier)
    # Near the ends of the f32 range the denormalisation may round past the
    # largest float; with headroom every sample is finite.
    if np.abs(s).max() <= 1e30:
        event("finite checked")
        assert np.isfinite(out).all()


REASONS = [
    r"Minimum data size is \d+, but it was \d+",
    r"Can't decompress data bigger than 2147483647, but data was \d+",
    r"Max supported level is 10 but it was \d+",
    r"Min supported level is 1 but it was \d+",
    r"Stream truncated",
    r"Inconsistent length in coefficient stream",
    r"Inconsistent or oversized length in stream",
    r"corrupt deflate stream",
    r"out of memory",
    r"Coefficient data holds \d+ values, but the bands need \d+",
]
TRANSFORM_TEXTS = [
    r"Approximate size \d+ does not match required size \d+",
    r"Details size \d+ does not match required size \d+",
    r"Approximation of \d+ values and details of \d+ values differ in length",
    r"Reconstruction of \d+ values is shorter than the \d+ details of level \d+",
    r"Bands of \d+ values at level \d+ are shorter than 3",
]
SYSTEM_MESSAGE = re.compile("|".join([
    r"Header is invalid",
    r"Magic should be 'QVRN' but it was '.*'",
    r"Invalid header version '.*'",
    r"Invalid compression method '.*'",
    r"Only scaled 6\.\.12 is supported, but it was \d+",
    r"Unknown entropy coder \d+",
    r"Can't decompress data, reason: (?:" + "|".join(REASONS) + ")",
    *TRANSFORM_TEXTS,
]), re.DOTALL)

VALID_CONTAINERS = [
    compress_signal(real_looking_signal(n, seed=n), CompressionOptions(method=method, coder=coder))
    for method in METHODS for coder in ("deflate", "arans", "cmodel") for n in (1, 37, 500)
]


@st.composite
def damaged_containers(draw):
    container = bytearray(draw(st.sampled_from(VALID_CONTAINERS)))
    header_heavy = st.integers(0, 55) | st.integers(0, len(container) - 1)
    for position, value in draw(st.lists(st.tuples(header_heavy, st.integers(0, 255)), max_size=8)):
        container[position] = value
    if draw(st.booleans()):
        field = draw(st.sampled_from([12, 16, 32]))  # level count, sample count, payload length
        width = 1 if field == 12 else 4
        value = draw(st.integers(0, 2 ** (8 * width) - 1))
        container[field:field + width] = value.to_bytes(width, "little")
    cut = draw(st.none() | st.integers(0, len(container)))
    if cut is not None:
        del container[cut:]
    container += draw(st.binary(max_size=16))
    return bytes(container)


@settings(max_examples=300, deadline=None)
@given(container=damaged_containers())
def test_damaged_containers_fail_cleanly_or_keep_their_length(container):
    try:
        out = decompress_signal(container)
    except ValueError as exc:
        assert exc.args and SYSTEM_MESSAGE.fullmatch(exc.args[0]), exc.args
        event("ValueError")
        return
    event("decoded")
    assert out.dtype == np.float32
    assert len(out) == struct.unpack_from("<I", container, 16)[0]
