import sys

import numpy as np
import pytest

from conftest import HEADER_CORRUPTIONS, assert_raises, expected_message, real_looking_signal
from quorvanet import CompressionOptions, compress_signal, decompress_signal


@pytest.fixture
def container(signal):
    return compress_signal(signal)


@pytest.mark.parametrize("coder", [None, "deflate", "arans", "cmodel"])
@pytest.mark.parametrize("method", ["cdf53", "cdf97", "db4", "sym4"])
def test_round_trip_is_close(signal, method, coder):
    restored = decompress_signal(compress_signal(signal, CompressionOptions(method, coder=coder)))
    assert restored.shape == signal.shape
    span = float(signal.max() - signal.min())
    assert float(np.max(np.abs(restored - signal))) < 0.02 * span


def test_returned_array(container, signal):
    restored = decompress_signal(container)
    assert type(restored) is np.ndarray
    assert restored.dtype == np.dtype(np.float32) and restored.dtype.isnative
    assert restored.ndim == 1 and restored.shape == (len(signal),)
    assert restored.strides == (4,)
    assert restored.flags.c_contiguous and restored.flags.aligned
    assert restored.flags.writeable and not restored.flags.owndata
    owner = restored.base
    assert owner is not None and not isinstance(owner, (np.ndarray, bytes))
    with pytest.raises(TypeError):
        type(owner)()


def test_returned_arrays_own_independent_memory(container):
    first, second = decompress_signal(container), decompress_signal(container)
    assert not np.shares_memory(first, second)
    assert not np.shares_memory(first, np.frombuffer(container, dtype=np.uint8))
    saved = bytes(container)
    kept = second.copy()
    first[:] = 12345.0
    assert np.array_equal(second, kept)
    assert container == saved


def test_samples_are_freed_with_the_last_view(container):
    restored = decompress_signal(container)
    owner_type = type(restored.base)
    refs = sys.getrefcount(owner_type)
    views = [decompress_signal(container)[::3] for _ in range(20)]
    assert sys.getrefcount(owner_type) == refs + 20
    del views
    assert sys.getrefcount(owner_type) == refs
    data_refs = sys.getrefcount(container)
    for _ in range(20):
        decompress_signal(container)
        with pytest.raises(ValueError):
            decompress_signal(container[:-1])
    assert sys.getrefcount(container) == data_refs


def test_bytes_subclasses_are_accepted(container):
    class Blob(bytes):
        pass

    assert np.array_equal(decompress_signal(Blob(container)), decompress_signal(container))


@pytest.mark.parametrize("wrap, name", [(bytearray, "bytearray"), (memoryview, "memoryview"),
                                        (lambda b: b.hex(), "str"),
                                        (lambda b: np.frombuffer(b, np.uint8), "ndarray")])
def test_other_buffers_are_refused(container, wrap, name):
    assert_raises(lambda: decompress_signal(wrap(container)), TypeError,
                  f"'{name}' object is not an instance of 'bytes'", "while processing 'data'")


def test_none_is_refused():
    assert_raises(lambda: decompress_signal(None), TypeError,
                  "'None' is not an instance of 'bytes'", "while processing 'data'")


def test_trailing_bytes_are_ignored(container):
    assert np.array_equal(decompress_signal(container + b"\xff" * 30),
                          decompress_signal(container))


@pytest.mark.parametrize("corrupt, message", [m[1:] for m in HEADER_CORRUPTIONS],
                         ids=[m[0] for m in HEADER_CORRUPTIONS])
def test_malformed_containers_raise_the_codec_message(container, corrupt, message):
    assert_raises(lambda: decompress_signal(corrupt(container)), ValueError,
                  expected_message(message, container))


def test_quickstart_example_runs():
    import pathlib
    import runpy

    path = pathlib.Path(__file__).resolve().parents[2] / "examples" / "quickstart.py"
    if not path.exists():
        pytest.skip("examples/ not next to the tests")
    runpy.run_path(str(path), run_name="__main__")


def test_long_signal_round_trip():
    data = real_looking_signal(100_003, seed=3)
    restored = decompress_signal(compress_signal(data, CompressionOptions(coder="deflate")))
    assert restored.shape == data.shape


FAILING_ALLOCATIONS = """
import json, sys, _testcapi
import numpy as np
from quorvanet import compress_signal, decompress_signal

signal = np.sin(np.arange(300, dtype=np.float32))
container = compress_signal(signal)
hooked = []
sys.unraisablehook = lambda report: hooked.append(report.exc_type.__name__)
seen = {}
for name, call in (("decompress", lambda: decompress_signal(container)),
                   ("compress", lambda: compress_signal(signal))):
    call()
    for k in range(12):
        hooked.clear()
        _testcapi.set_nomemory(k, k + 1)  # only the k-th allocation fails
        try:
            call()
            outcome = "ok"
        except BaseException as exc:
            internal = type(exc).__mro__[1] is BaseException
            outcome = (exc.args[0] if internal else type(exc).__name__).split(":")[0]
        finally:
            _testcapi.remove_mem_hooks()
        seen.setdefault(name + ": " + outcome, list(hooked))
print(json.dumps(seen))
"""


def test_failing_interpreter_allocations_end_in_the_internal_fault():
    # The interpreter's error goes to the unraisable hook for the result bytes
    # and array; for the owner object it only joins the fault's own report.
    import json
    import subprocess

    pytest.importorskip("_testcapi").set_nomemory
    result = subprocess.run([sys.executable, "-c", FAILING_ALLOCATIONS],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    seen = json.loads(result.stdout)
    assert seen["decompress: could not create the sample owner"] == []
    assert seen["decompress: could not create the result array"] == ["MemoryError"]
    assert seen["compress: could not create the result bytes"] == ["MemoryError"]
    assert seen["decompress: ok"] == seen["compress: ok"] == []
    assert "quorvanet: internal fault: could not create the sample owner: MemoryError" \
        in result.stderr
