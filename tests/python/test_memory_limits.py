"""Decoding and encoding under an address-space limit.

Each test runs a fresh interpreter that makes its containers and arrays
first, then caps its own address space (`RLIMIT_AS`) a fixed amount above
what it already uses, so that any allocation sized from a hostile header,
or too large for the cap, fails inside the call being tested.
"""
import json
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"),
                                reason="needs /proc and RLIMIT_AS")

PRELUDE = textwrap.dedent("""
    import json, resource, struct, sys, time
    import numpy as np
    import quorvanet
    from quorvanet import CompressionOptions, compress_signal, decompress_signal

    MIB = 1 << 20

    def status_kib(field):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])

    def cap_address_space(extra):
        limit = status_kib("VmSize") * 1024 + extra
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
        return limit

    def lift_cap():
        hard = resource.getrlimit(resource.RLIMIT_AS)[1]
        resource.setrlimit(resource.RLIMIT_AS, (hard, hard))

    def outcome(call):
        try:
            result = call()
        except BaseException as exc:
            return [type(exc).__name__, str(exc)]
        return ["ok", len(result)]

    signal = np.sin(np.arange(300, dtype=np.float32) * 0.05)
""")


def run(body, timeout=120):
    result = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body)],
                            capture_output=True, text=True, timeout=timeout)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])


def test_hostile_sample_counts_fail_without_allocating_for_them():
    # Valid containers of a few hundred bytes whose header then claims
    # 2^31 - 1 samples; and an arans payload whose planes claim 2^28 bytes.
    # Each decode must end in the error its decoding ends in, inside a
    # 64 MiB cap, quickly.
    out = run("""
        hostile = {}
        for coder in ("deflate", "arans", "cmodel"):
            container = bytearray(compress_signal(signal, CompressionOptions(coder=coder)))
            struct.pack_into("<I", container, 16, 2**31 - 1)
            hostile[coder] = bytes(container)
        # The short-coefficient text, from a count just too large for the payload.
        doubled = bytearray(compress_signal(signal, CompressionOptions(coder="arans")))
        struct.pack_into("<I", doubled, 16, 2 * len(signal))
        short_text = outcome(lambda: decompress_signal(bytes(doubled)))[1]

        planes = bytes([0x00, 0x08, 0x80, 0x80, 0x80, 0x80, 0x01, 0x04]) + bytes([0, 0, 1, 0]) * 2
        header = bytearray(compress_signal(signal, CompressionOptions(coder="arans"))[:52])
        header[14] = 1
        struct.pack_into("<I", header, 32, len(planes))
        hostile["arans-planes"] = bytes(header) + planes
        sizes = {name: len(c) for name, c in hostile.items()}

        for c in hostile.values():  # first-use objects are made before the cap
            outcome(lambda: decompress_signal(c))
        before = status_kib("VmSize")
        cap_address_space(64 * MIB)
        results = {}
        for name, c in hostile.items():
            start = time.perf_counter()
            results[name] = outcome(lambda: decompress_signal(c)) + [time.perf_counter() - start]
        peak_extra_kib = status_kib("VmPeak") - before
        print(json.dumps({"results": results, "short_text": short_text, "sizes": sizes,
                          "peak_extra_kib": peak_extra_kib}))
    """)
    print(out)  # the measured figures, for the record
    truncated = "Can't decompress data, reason: Stream truncated"
    short_prefix = out["short_text"].split(" holds ")[0]
    assert short_prefix.startswith("Can't decompress data, reason: "), out["short_text"]
    expected = {"cmodel": truncated, "arans-planes": truncated}
    for name, (kind, message, seconds) in out["results"].items():
        assert out["sizes"][name] < 1000
        assert kind == "ValueError", (name, message)
        if name in expected:
            assert message == expected[name]
        else:
            assert message.startswith(short_prefix + " holds "), (name, message)
        assert seconds < 0.25, (name, seconds)
    assert out["peak_extra_kib"] < 64 * 1024


def test_exhausted_memory_raises_and_the_process_goes_on():
    # Each call needs far more than the cap allows: a float32 and a float64
    # array of 2^23 samples to compress (working copies of 32 MiB and more),
    # and a container of 2^23 zeros to decode (a few KiB holding 32 MiB of
    # samples). Each raises; afterwards, under the same cap and without it,
    # calls work as before.
    out = run("""
        big32 = np.zeros(1 << 23, dtype=np.float32)
        big64 = np.zeros(1 << 23, dtype=np.float64)
        containers = {coder: compress_signal(big32, CompressionOptions(coder=coder))
                      for coder in ("cmodel", "arans", "deflate")}
        reference = compress_signal(signal)
        decompress_signal(reference)
        cap_address_space(24 * MIB)
        failures = [outcome(lambda: compress_signal(big32)),
                    outcome(lambda: compress_signal(big64, CompressionOptions(coder="arans"))),
                    outcome(lambda: compress_signal(big32, CompressionOptions(coder="deflate")))]
        failures += [outcome(lambda: decompress_signal(c)) for c in containers.values()]
        under_cap = compress_signal(signal) == reference and np.array_equal(
            decompress_signal(reference), decompress_signal(compress_signal(signal)))
        lift_cap()
        restored = len(decompress_signal(containers["cmodel"])) == 1 << 23
        print(json.dumps({"failures": failures, "under_cap": under_cap, "restored": restored,
                          "sizes": [len(c) for c in containers.values()]}))
    """)
    print(out)
    # The codec's own reports of exhausted memory: the flat coefficient
    # buffer, the DEFLATE output, the arans planes (a length fault).
    codec_reports = ("Out of memory, can't allocate additional ",
                     "Can't decompress data, reason: out of memory",
                     "Can't decompress data, reason: Inconsistent or oversized length in stream")
    for kind, message in out["failures"]:
        assert kind in ("MemoryError", "ValueError"), (kind, message)
        if kind == "ValueError":
            assert message.startswith(codec_reports), message
    assert out["under_cap"] and out["restored"]
    assert max(out["sizes"]) < 1 << 20
