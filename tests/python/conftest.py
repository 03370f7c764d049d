import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest


def real_looking_signal(n=1000, seed=7):
    """A smooth oscillation with a drift, a burst and a little noise."""
    rng = np.random.default_rng(seed)
    t = np.arange(n) / 250.0
    signal = (
        np.sin(2 * np.pi * 1.3 * t)
        + 0.4 * np.sin(2 * np.pi * 9.0 * t + 0.3)
        + 0.2 * t
        + np.where((t > 1.0) & (t < 1.4), 0.8 * np.sin(2 * np.pi * 40.0 * t), 0.0)
        + rng.normal(0.0, 0.02, n)
    )
    return signal.astype(np.float32)


@pytest.fixture
def signal():
    return real_looking_signal()


def header_multiplier(container):
    return struct.unpack_from("<f", container, 36)[0]


def overflow_message(value, index):
    """The refusal of a finite float64 value that float32 cannot hold."""
    return (f"Can't compress float64 value {float(value)!r} at index {index}, "
            "it is beyond the float32 range and would become infinite")


def assert_raises(call, exc_type, message, note=None):
    """`call()` raises exactly `exc_type` with `message` as its only argument
    and, when given, `note` as its only note (else no note at all)."""
    with pytest.raises(BaseException) as info:
        call()
    exc = info.value
    assert type(exc) is exc_type, repr(exc)
    assert exc.args == (message,)
    assert getattr(exc, "__notes__", None) == (None if note is None else [note])
    return exc


def with_bytes(container, offset, raw):
    """`container` with `raw` written over its bytes from `offset` on."""
    return container[:offset] + raw + container[offset + len(raw):]


# Corruptions of a valid container's header, one per header check and the
# payload bound: (name, corrupt, message). `corrupt` maps the container to
# the corrupted one; `message` is the decoder's message, or a function of
# the container giving it.
HEADER_CORRUPTIONS = [
    ("empty", lambda c: b"", "Header is invalid"),
    ("51 bytes", lambda c: c[:51], "Header is invalid"),
    ("zeros", lambda c: bytes(52), "Magic should be 'QVRN' but it was '\0\0\0\0'"),
    ("magic ff", lambda c: with_bytes(c, 0, b"\xff" * 4), "Magic should be 'QVRN' but it was '????'"),
    ("version 2", lambda c: with_bytes(c, 4, b"\x02\x02"), "Invalid header version '\x02\x02'"),
    ("version c3 a9", lambda c: with_bytes(c, 4, b"\xc3\xa9"), "Invalid header version '\u00e9'"),
    ("prefix", lambda c: with_bytes(c, 6, b"F3"), "Invalid compression method 'F3'"),
    ("method", lambda c: with_bytes(c, 8, b"CF97"), "Invalid compression method 'CF97'"),
    ("scale 5", lambda c: with_bytes(c, 13, b"\x05"), "Only scaled 6..12 is supported, but it was 5"),
    ("scale 13", lambda c: with_bytes(c, 13, b"\x0d"), "Only scaled 6..12 is supported, but it was 13"),
    ("coder", lambda c: with_bytes(c, 14, b"\x03"), "Unknown entropy coder 3"),
    ("minimum", lambda c: with_bytes(c, 20, struct.pack("<f", float("nan"))), "Header is invalid"),
    ("payload bound", lambda c: c[:-1],
     lambda c: f"Can't decompress data, reason: Minimum data size is {len(c)}, "
               f"but it was {len(c) - 1}"),
]


def expected_message(message, container):
    """The message of a HEADER_CORRUPTIONS entry for `container`."""
    return message(container) if callable(message) else message


def run_isolated(script, *args, timeout=60):
    """Runs `script` in a fresh interpreter; its stdout, once it exited 0.
    A crash shows as a signal return code, a hang as a timeout."""
    try:
        result = subprocess.run([sys.executable, "-c", textwrap.dedent(script), *args],
                                capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"hung for {timeout} s")
    assert result.returncode == 0, (result.returncode, result.stdout[-500:],
                                    result.stderr[-3000:])
    return result.stdout
