import sys

import numpy as np
import pytest

from conftest import assert_raises, overflow_message
from quorvanet import CompressionOptions, compress_signal, decompress_signal

EMPTY = "Unsupported compression configuration 'Can't compress empty data'"
NOT_AN_ARRAY = "expected a 1-D float32 or float64 NumPy array"
LAYOUT = "The given array is not contiguous or is misaligned."
MIDPOINT = 3.4028235677973366e38  # halfway between the largest float32 and 2^128


def test_container_of_default_options():
    data = np.linspace(-1.0, 1.0, 1000, dtype=np.float32)
    container = compress_signal(data)
    assert container[:20] == b"QVRN\x01\x02f3cf97\x06\x0b\x02\x00\xe8\x03\x00\x00"
    assert container[36:40] == b"\x00\x00\x00\x45"
    assert container[40:52] == bytes(12)
    assert len(container) == 52 + int.from_bytes(container[32:36], "little")
    assert type(container) is bytes


@pytest.mark.parametrize("coder", ["deflate", "arans", "cmodel"])
def test_float64_compresses_as_its_float32_rounding(signal, coder):
    wide = signal.astype(np.float64) * (1 + 2.0**-30)  # values between float32 neighbours
    # The largest value that still rounds to a finite float32, ties, NaN,
    # infinities, underflow.
    specials = [np.nextafter(MIDPOINT, 0), 1 + 2.0**-24, 1 + 3 * 2.0**-24, np.nan, np.inf, -np.inf, 1e-50, -0.0, 5e-324]
    wide[: 61 * len(specials) : 61] = specials
    with np.errstate(over="ignore"):
        narrow = wide.astype(np.float32)
    options = CompressionOptions(coder=coder)
    assert compress_signal(wide, options) == compress_signal(narrow, options)


@pytest.mark.parametrize("place, value", [
    (0, 1e39), (7, -1e39), (999, MIDPOINT), (3, -MIDPOINT), (500, 1e308),
], ids=["1e39", "-1e39", "midpoint-last", "-midpoint", "1e308"])
def test_float64_beyond_the_float32_range_is_refused(signal, place, value):
    wide = signal.astype(np.float64)
    wide[:place] = np.where(np.arange(place) % 2, np.inf, np.nan)  # still sanitised, not refused
    wide[place] = value
    wide[place + 1:] = -1e39
    assert_raises(lambda: compress_signal(wide), ValueError, overflow_message(value, place))


def test_float64_giant_signal_is_refused_at_its_first_value():
    t = np.arange(4096) / 40.0
    wide = 1e39 * (1 + np.sin(t)) / 2
    assert_raises(lambda: compress_signal(wide), ValueError, overflow_message(wide[0], 0))
    assert wide[0] == 5e38


def test_read_only_and_subclass_arrays_compress_from_their_memory(signal):
    expected = compress_signal(signal)
    frozen = signal.copy()
    frozen.setflags(write=False)

    class Tagged(np.ndarray):
        pass

    for variant in (frozen, signal.view(Tagged), np.asfortranarray(signal),
                    np.frombuffer(signal.tobytes(), dtype=np.float32)):
        assert compress_signal(variant) == expected
    assert frozen.flags.writeable is False


def test_one_element_views_of_any_stride_count_as_contiguous():
    base = np.arange(40, dtype=np.float32)
    expected = compress_signal(np.array([base[5]], dtype=np.float32))
    for view in (base[5:6], base[5::100], base[5::-100], base.astype(np.float64)[5::7][:1]):
        assert compress_signal(view) == expected


@pytest.mark.parametrize("make", [
    lambda: np.zeros(0, dtype=np.float32),
    lambda: np.zeros(0, dtype=np.float64),
    lambda: np.zeros(8, dtype=np.float32)[::2][:0],
    lambda: np.zeros(8, dtype=np.float64)[::-3][:0],
], ids=["float32", "float64", "strided", "reversed"])
def test_empty_arrays_fail_in_the_codec_not_the_layout(make):
    assert_raises(lambda: compress_signal(make()), ValueError, EMPTY)


@pytest.mark.parametrize("make", [
    lambda: np.arange(16, dtype=np.float32)[::2],
    lambda: np.arange(16, dtype=np.float32)[::-1],
    lambda: np.arange(16, dtype=np.float64)[::3],
    lambda: np.frombuffer(bytes(41), dtype=np.float32, offset=1),
    lambda: np.frombuffer(bytes(81), dtype=np.float64, offset=1),
    lambda: np.zeros((4, 4), dtype=np.float32)[:, 1],
], ids=["every-second", "reversed", "float64-strided", "misaligned", "misaligned64",
        "column"])
def test_strided_or_misaligned_arrays_fail_with_the_layout_error(make):
    data = make()
    assert data.ndim == 1 and len(data) > 1
    assert_raises(lambda: compress_signal(data), TypeError, LAYOUT)


@pytest.mark.parametrize("data", [
    np.zeros((2, 3), dtype=np.float32),
    np.zeros((6, 1), dtype=np.float64),
    np.array(1.0, dtype=np.float32),
    np.float32(1.0),
    [1.0, 2.0, 3.0],
    b"\0" * 16,
    None,
    np.zeros(4, dtype=np.int32),
    np.zeros(4, dtype=np.float16),
    np.zeros(4, dtype=np.complex64),
    np.zeros(4, dtype=np.longdouble),
    np.zeros(4, dtype=object),
    np.zeros(4, dtype=np.float32).astype(np.dtype(np.float32).newbyteorder()),
    np.zeros(4, dtype=np.float64).astype(np.dtype(np.float64).newbyteorder()),
    np.zeros(4, dtype=[("x", np.float32)]),
], ids=["2d", "2d-column", "0d", "scalar", "list", "bytes", "none", "int32", "float16",
        "complex64", "longdouble", "object", "swapped32", "swapped64", "structured"])
def test_other_inputs_are_not_accepted(data):
    assert_raises(lambda: compress_signal(data), ValueError, NOT_AN_ARRAY)


def test_failures_leave_the_input_usable_and_unreferenced(signal):
    strided = np.repeat(signal, 2)[::2]
    refs = sys.getrefcount(strided), sys.getrefcount(signal)
    options = CompressionOptions()
    options_refs = sys.getrefcount(options)
    for _ in range(50):
        with pytest.raises(TypeError):
            compress_signal(strided, options)
        compress_signal(signal, options)
    assert (sys.getrefcount(strided), sys.getrefcount(signal)) == refs
    assert sys.getrefcount(options) == options_refs
    # A failed call releases its read borrow: the same memory compresses.
    assert compress_signal(np.ascontiguousarray(strided)) == compress_signal(signal)


def test_compress_does_not_modify_the_input(signal):
    before = signal.copy()
    wide = signal.astype(np.float64)
    compress_signal(signal)
    compress_signal(wide)
    assert np.array_equal(signal, before)
    assert np.array_equal(wide, before.astype(np.float64))


def test_round_trip_of_every_length_keeps_the_count():
    for n in (1, 2, 3, 5, 8, 17, 64, 255, 1000, 4097):
        data = np.sin(np.arange(n, dtype=np.float32) * 0.1)
        restored = decompress_signal(compress_signal(data))
        assert restored.shape == (n,)
