"""Every entry, run many times over its successes and every error path,
leaves the process's memory and the reference counts of what it was given as
they were.

Memory is watched three ways: per path, the C heap in use (glibc's
mallinfo2, exact to the allocation, so a leak of one small block per call
shows) and the interpreter's count of allocated blocks (a lost object of any
size shows); over the whole run, after a warm-up, the resident set.
"""
import ctypes
import ctypes.util
import gc
import struct
import subprocess
import sys
import textwrap
import zlib

import numpy as np
import pytest

from quorvanet import CompressionOptions, compress_signal, decompress_signal
from conftest import HEADER_CORRUPTIONS, expected_message, real_looking_signal

CALLS_PER_PATH = 1000


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
        "uordblks", "fordblks", "keepcost")]


def _heap_probe():
    try:
        libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6")
        mallinfo2 = libc.mallinfo2
    except (OSError, AttributeError):
        return None
    mallinfo2.restype = _MallInfo2

    def in_use():
        info = mallinfo2()
        return info.uordblks + info.hblkhd
    return in_use


heap_in_use = _heap_probe()


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def patched(container, offset, fmt, value):
    b = bytearray(container)
    struct.pack_into(fmt, b, offset, value)
    return bytes(b)


def raw_deflate(data):
    co = zlib.compressobj(6, zlib.DEFLATED, -15)
    return co.compress(data) + co.flush()


def with_payload(container, payload):
    return patched(container[:52], 32, "<I", len(payload)) + payload


SIGNAL = real_looking_signal(2000)
SIGNAL64 = SIGNAL.astype(np.float64)
OPTIONS = CompressionOptions(method="db4", scale=10, cutoff="medium", coder="arans")
CONTAINERS = {coder: compress_signal(SIGNAL, CompressionOptions(coder=coder))
              for coder in ("deflate", "arans", "cmodel")}
CMODEL = CONTAINERS["cmodel"]
ARANS = CONTAINERS["arans"]

# One container per decoder message: header checks, payload bound, pipeline
# checks, each coder's errors, the short coefficient vector, the transform.
BAD_CONTAINERS = {name: corrupt(CMODEL) for name, corrupt, _ in HEADER_CORRUPTIONS}
BAD_CONTAINERS.update({
    "sample count": patched(CMODEL, 16, "<I", 2**31),
    "level too high": patched(CMODEL, 12, "<B", 11),
    "level zero": patched(CMODEL, 12, "<B", 0),
    "cmodel truncated": with_payload(CMODEL, CMODEL[52:-20]),
    "cmodel band count": patched(CMODEL, 12, "<B", CMODEL[12] - 1),
    "arans truncated": with_payload(ARANS, ARANS[52:-20]),
    "arans context bits": with_payload(ARANS, ARANS[52:53] + b"\x09" + ARANS[54:]),
    "deflate corrupt": with_payload(patched(CMODEL, 14, "<B", 0), b"\x07"),
    "short coefficients": patched(ARANS, 16, "<I", 4000),
    "transform": None,
})
# One cdf53 sample at three levels: the bands that the sizes give cannot be
# rebuilt. The DEFLATE payload holds more than enough zero coefficients.
_transform = bytearray(with_payload(CMODEL, raw_deflate(bytes(4000))))
_transform[8:12], _transform[12], _transform[14] = b"cf53", 3, 0
struct.pack_into("<I", _transform, 16, 1)
BAD_CONTAINERS["transform"] = bytes(_transform)


def expect(exc_type, call):
    def run():
        try:
            call()
        except exc_type:
            return
        raise AssertionError(f"{call} did not raise {exc_type.__name__}")
    return run


def paths():
    strided = np.zeros(100, dtype=np.float32)[::2]
    yield "compress float32", lambda: compress_signal(SIGNAL)
    yield "compress float64", lambda: compress_signal(SIGNAL64, OPTIONS)
    for coder in ("deflate", "cmodel"):
        options = CompressionOptions(coder=coder, quant_multiplier=300.0)
        yield f"compress {coder}", lambda o=options: compress_signal(SIGNAL, o)
    for coder, container in CONTAINERS.items():
        yield f"decompress {coder}", lambda c=container: decompress_signal(c)
    yield "options", lambda: CompressionOptions("sym4", 7, "high", "deflate", 12.5)

    yield "empty array", expect(ValueError, lambda: compress_signal(SIGNAL[:0]))
    yield "empty float64", expect(ValueError, lambda: compress_signal(SIGNAL64[:0], OPTIONS))
    yield "range overflow", expect(ValueError, lambda: compress_signal(
        np.array([-3e38, 3e38], dtype=np.float32)))
    yield "2-D array", expect(ValueError, lambda: compress_signal(SIGNAL.reshape(40, 50)))
    yield "int array", expect(ValueError, lambda: compress_signal(np.arange(9)))
    yield "strided", expect(TypeError, lambda: compress_signal(strided))
    yield "options type", expect(TypeError, lambda: compress_signal(SIGNAL, 1))
    yield "three positional", expect(TypeError, lambda: compress_signal(SIGNAL, None, 3))
    yield "unknown keyword", expect(TypeError, lambda: compress_signal(SIGNAL, level=3))
    yield "duplicate", expect(TypeError, lambda: compress_signal(SIGNAL, data=SIGNAL))
    yield "missing data", expect(TypeError, lambda: compress_signal(options=OPTIONS))
    yield "bytearray", expect(TypeError, lambda: decompress_signal(bytearray(CMODEL)))
    yield "None", expect(TypeError, lambda: decompress_signal(None))
    yield "two positional", expect(TypeError, lambda: decompress_signal(CMODEL, CMODEL))
    for name, container in BAD_CONTAINERS.items():
        yield name, expect(ValueError, lambda c=container: decompress_signal(c))

    yield "method", expect(ValueError, lambda: CompressionOptions(method="CDF97"))
    yield "cutoff", expect(ValueError, lambda: CompressionOptions(cutoff="x"))
    yield "coder", expect(ValueError, lambda: CompressionOptions(coder="x"))
    yield "option scale", expect(ValueError, lambda: CompressionOptions(scale=13))
    yield "scale overflow", expect(OverflowError, lambda: CompressionOptions(scale=256))
    yield "scale type", expect(TypeError, lambda: CompressionOptions(scale=11.0))
    yield "surrogate", expect(UnicodeEncodeError, lambda: CompressionOptions(method="\udc80"))
    yield "multiplier type", expect(TypeError, lambda: CompressionOptions(quant_multiplier="2"))
    yield "options keyword", expect(TypeError, lambda: CompressionOptions(levels=3))


def test_every_bad_container_fails_as_intended():
    # The table above reaches the decoder message that each entry names:
    # the header's in full, the pipeline's by its reason.
    messages = {name: expected_message(message, CMODEL) for name, _, message in HEADER_CORRUPTIONS}
    reasons = {
        "cmodel truncated": "Stream truncated",
        "cmodel band count": "Inconsistent length in coefficient stream",
        "arans truncated": "Stream truncated",
        "arans context bits": "Inconsistent or oversized length in stream",
        "deflate corrupt": "corrupt deflate stream",
        "transform": "Approximate size 2 does not match required size 3",
    }
    for name, container in BAD_CONTAINERS.items():
        with pytest.raises(ValueError) as info:
            decompress_signal(container)
            pytest.fail(name)
        if name in messages:
            assert str(info.value) == messages[name], name
        if name in reasons:
            assert str(info.value).endswith(reasons[name]), (name, info.value)


def refcounts():
    objects = [SIGNAL, SIGNAL64, OPTIONS, CompressionOptions, CMODEL, ARANS,
               *BAD_CONTAINERS.values()]
    return [sys.getrefcount(o) for o in objects]


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
def test_no_path_leaks_memory_or_references():
    all_paths = list(paths())
    for _, call in all_paths:  # warm-up: first-use objects, caches, pools
        for _ in range(20):
            call()
    gc.collect()
    counts = refcounts()
    resident = resident_bytes()

    grown, blocks = {}, {}
    for name, call in all_paths:
        before = heap_in_use() if heap_in_use else 0
        blocks_before = sys.getallocatedblocks()
        for _ in range(CALLS_PER_PATH):
            call()
        gc.collect()
        blocks[name] = sys.getallocatedblocks() - blocks_before
        if heap_in_use:
            grown[name] = heap_in_use() - before
    # Less than 16 bytes a call: a single lost block of any kind would show.
    assert {n: g for n, g in grown.items() if g >= 16 * CALLS_PER_PATH} == {}
    assert {n: b for n, b in blocks.items() if b >= CALLS_PER_PATH // 10} == {}
    assert refcounts() == counts
    assert resident_bytes() - resident < 4 << 20


def test_internal_faults_release_everything():
    # Without NumPy, a call that needs its API ends in the internal fault;
    # a valid container is decoded first, and its samples must be freed.
    script = textwrap.dedent("""
        import sys
        sys.modules["numpy"] = None
        import quorvanet

        def resident():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * 4096

        container = bytes.fromhex(sys.argv[1])
        faults = set()
        def run(call):
            try:
                call()
            except BaseException as exc:
                faults.add(type(exc).__name__)
        for i in range(250):
            if i == 50:
                before = resident()
                counts = sys.getrefcount(container)
            run(lambda: quorvanet.decompress_signal(container))
            run(lambda: quorvanet.compress_signal("text"))
        assert sys.getrefcount(container) == counts
        assert len(faults) == 1 and "Error" not in faults.pop()
        print(resident() - before)
    """)
    zeros = compress_signal(np.zeros(1 << 20, dtype=np.float32))
    result = subprocess.run([sys.executable, "-c", script, zeros.hex()],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr[-2000:]
    assert "Failed to access NumPy array API capsule" in result.stderr
    # 200 lost decodes would hold 800 MiB.
    assert int(result.stdout) < 8 << 20
