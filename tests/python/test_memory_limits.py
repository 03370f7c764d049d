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
    # 64 MiB cap, and with work bounded by the stream, not by the claim:
    # each takes no longer than the same stream under a claim of a few
    # hundred samples or bytes (fastest of several runs, compared within one
    # process, so that the machine's load cancels out).
    out = run("""
        def with_count(coder, count):
            container = bytearray(compress_signal(signal, CompressionOptions(coder=coder)))
            struct.pack_into("<I", container, 16, count)
            return bytes(container)

        def with_planes(plane_length_field):
            planes = bytes([0x00, 0x08]) + plane_length_field + bytes([0x04]) + bytes([0, 0, 1, 0]) * 2
            header = bytearray(compress_signal(signal, CompressionOptions(coder="arans"))[:52])
            header[14] = 1
            struct.pack_into("<I", header, 32, len(planes))
            return bytes(header) + planes

        # name: (hostile, the same stream under a small claim)
        pairs = {coder: (with_count(coder, 2**31 - 1), with_count(coder, 2 * len(signal)))
                 for coder in ("deflate", "arans", "cmodel")}
        pairs["arans-planes"] = (with_planes(bytes([0x80, 0x80, 0x80, 0x80, 0x01])),  # 2^28
                                 with_planes(bytes([0x80, 0x02])))                    # 256

        for pair in pairs.values():  # first-use objects are made before the cap
            for c in pair:
                outcome(lambda: decompress_signal(c))
        before = status_kib("VmSize")
        cap_address_space(64 * MIB)

        def fastest(c, runs=25):
            best = float("inf")
            for _ in range(runs):
                start = time.perf_counter()
                outcome(lambda: decompress_signal(c))
                best = min(best, time.perf_counter() - start)
            return best

        results = {}
        for name, (hostile, small) in pairs.items():
            results[name] = {"hostile": outcome(lambda: decompress_signal(hostile)),
                             "small": outcome(lambda: decompress_signal(small)),
                             "size": len(hostile),
                             "seconds": [fastest(hostile), fastest(small)]}
        peak_extra_kib = status_kib("VmPeak") - before
        print(json.dumps({"results": results, "peak_extra_kib": peak_extra_kib}))
    """)
    truncated = ["ValueError", "Can't decompress data, reason: Stream truncated"]

    def short(count):
        return ["ValueError", "Can't decompress data, reason: Coefficient data holds 300 values, "
                              f"but the bands need {count}"]

    expected = {"deflate": (short(2**31 - 1), short(600)), "arans": (short(2**31 - 1), short(600)),
                "cmodel": (truncated, truncated), "arans-planes": (truncated, truncated)}
    assert {name: (r["hostile"], r["small"]) for name, r in out["results"].items()} == expected
    for name, r in out["results"].items():
        assert r["size"] < 1000, name
        hostile_seconds, small_seconds = r["seconds"]
        assert hostile_seconds < 10 * small_seconds + 1e-3, (name, r["seconds"])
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
        failures = {
            "compress float32": outcome(lambda: compress_signal(big32)),
            "compress float64 arans": outcome(lambda: compress_signal(big64, CompressionOptions(coder="arans"))),
            "compress float32 deflate": outcome(lambda: compress_signal(big32, CompressionOptions(coder="deflate"))),
        }
        failures.update({"decompress " + coder: outcome(lambda: decompress_signal(c))
                         for coder, c in containers.items()})
        under_cap = compress_signal(signal) == reference and np.array_equal(
            decompress_signal(reference), decompress_signal(compress_signal(signal)))
        lift_cap()
        restored = len(decompress_signal(containers["cmodel"])) == 1 << 23
        print(json.dumps({"failures": failures, "under_cap": under_cap, "restored": restored,
                          "sizes": [len(c) for c in containers.values()]}))
    """)
    # Which allocation fails first decides each outcome. Compressing, the
    # 32 MiB working copy of the samples (or the float32 copy of the float64
    # array) is beyond the cap: a buffer without a report of its own, so
    # MemoryError. Decoding cmodel and DEFLATE, the 16 MiB of coefficients
    # fit and their 32 MiB of dequantised samples do not: MemoryError
    # again. Decoding arans, its output buffer does not fit beside its two
    # 8 MiB planes: the arans decoder's own report, a length fault.
    memory = ["MemoryError", ""]
    assert out["failures"] == {
        "compress float32": memory,
        "compress float64 arans": memory,
        "compress float32 deflate": memory,
        "decompress cmodel": memory,
        "decompress arans": ["ValueError",
                             "Can't decompress data, reason: Inconsistent or oversized length in stream"],
        "decompress deflate": memory,
    }
    assert out["under_cap"] and out["restored"]
    assert max(out["sizes"]) < 1 << 20


def test_deflate_bomb_behind_a_one_sample_header():
    # A 1-sample header over about 1 MB of raw DEFLATE that inflates to
    # 1 GiB of zeros. The stream is read to its end, but only the bytes the
    # band takes may be kept: the call must decode, to the sample of the
    # exact stream, inside a 64 MiB cap. The same stream damaged after the
    # needed bytes must still fail as a damaged stream.
    out = run("""
        import zlib

        def bomb(mib, tail=None):
            c = zlib.compressobj(9, zlib.DEFLATED, -15)
            # After a full flush the deflater starts afresh, so every MiB of
            # zeros comes out as the same bytes.
            piece = c.compress(bytes(MIB)) + c.flush(zlib.Z_FULL_FLUSH)
            # 0x07 at a block boundary: a final block of the reserved type.
            return piece * mib + (c.flush() if tail is None else tail)

        exact = compress_signal(np.full(1, 3.5, dtype=np.float32), CompressionOptions(coder="deflate"))
        def behind_header(payload):
            header = bytearray(exact[:52])
            struct.pack_into("<I", header, 32, len(payload))
            return bytes(header) + payload

        bombs = {"bomb": behind_header(bomb(1024)), "damaged": behind_header(bomb(256, b"\\x07"))}
        sizes = {name: len(c) for name, c in bombs.items()}
        reference = decompress_signal(exact).tolist()
        before_rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        cap_address_space(64 * MIB)
        results = {}
        for name, c in bombs.items():
            start = time.perf_counter()
            try:
                results[name] = ["ok", decompress_signal(c).tolist()]
            except BaseException as exc:
                results[name] = [type(exc).__name__, str(exc)]
            results[name].append(time.perf_counter() - start)
        extra_rss_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before_rss
        print(json.dumps({"results": results, "reference": reference, "sizes": sizes,
                          "extra_rss_kib": extra_rss_kib}))
    """)
    assert out["sizes"]["bomb"] < 2 << 20
    kind, samples, seconds = out["results"]["bomb"]
    assert (kind, samples) == ("ok", out["reference"]) and samples == [3.5]
    assert seconds < 60
    assert out["results"]["damaged"][:2] == [
        "ValueError", "Can't decompress data, reason: corrupt deflate stream"]
    assert out["extra_rss_kib"] < 64 * 1024


def test_long_arans_planes_behind_a_one_sample_header():
    # The arans payload of 2^24 zero samples (two planes of about 2^24 bytes
    # each) behind a header recording 1 sample. Both planes are decoded to
    # their end, but only the bytes the band takes may be kept: the call
    # must decode, to the sample of the exact container, inside a 16 MiB
    # cap (keeping the planes and their interleaved copy took 64 MiB). The
    # same payload cut short must still fail as a truncated stream.
    out = run("""
        long = compress_signal(np.zeros(1 << 24, dtype=np.float32), CompressionOptions(coder="arans"))[52:]
        exact = compress_signal(np.full(1, 3.5, dtype=np.float32), CompressionOptions(coder="arans"))
        def behind_header(payload):
            header = bytearray(exact[:52])
            struct.pack_into("<I", header, 32, len(payload))
            return bytes(header) + payload

        containers = {"long": behind_header(long), "cut": behind_header(long[:-2])}
        reference = decompress_signal(exact).tolist()
        cap_address_space(16 * MIB)
        results = {}
        for name, c in containers.items():
            try:
                results[name] = ["ok", decompress_signal(c).tolist()]
            except BaseException as exc:
                results[name] = [type(exc).__name__, str(exc)]
        print(json.dumps({"results": results, "reference": reference, "size": len(long)}))
    """)
    assert out["size"] < 1 << 20
    assert out["results"]["long"] == ["ok", out["reference"]] and out["reference"] == [3.5]
    assert out["results"]["cut"] == ["ValueError", "Can't decompress data, reason: Stream truncated"]


def test_float64_input_too_long_for_a_container_is_refused_before_any_copy(tmp_path):
    # 2^31 float64 samples as a sparse file mapped in place: refused by the
    # sample count without narrowing them to float32 first (which took 8 GiB
    # and read 16 GiB), so the process stays small and no page of the input
    # is read.
    out = run(f"""
        path = {str(tmp_path / "sparse.f64")!r}
        n = 2**31
        with open(path, "wb") as f:
            f.truncate(8 * n)
        data = np.memmap(path, dtype=np.float64, mode="r", shape=(n,))
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        result = outcome(lambda: compress_signal(data))
        grown_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        print(json.dumps({{"result": result, "grown_kib": grown_kib}}))
    """)
    assert out["result"] == ["ValueError", "Unsupported compression configuration 'Can't compress "
                                           "data bigger than 2147483647, but data was 2147483648'"]
    assert out["grown_kib"] < 64 * 1024, out
