import struct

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
