"""The DEFLATE writer is libdeflate or zlib, chosen when the module is built.
Their streams differ byte for byte but carry the same coefficients, and every
build reads both. The two containers in data/ hold the same 3000 ECG samples
with the Deflate coder, one written by each writer."""

import zlib
from pathlib import Path

import numpy as np
import pytest

from quorvanet import CompressionOptions, compress_signal, decompress_signal

DATA = Path(__file__).parent / "data"
ECG = Path(__file__).parents[2] / "bench" / "data" / "ecg_360hz.u16"
WRITERS = ["libdeflate", "zlib"]


def fixture(writer):
    return (DATA / f"ecg_deflate_{writer}.qvrn").read_bytes()


def header_without_payload_length(container):
    return container[:32] + container[36:52]


def coefficients(container):
    """The flat coefficient bytes: the payload inflated by Python's own zlib."""
    return zlib.decompress(container[52:], wbits=-15)


@pytest.fixture(scope="module")
def fresh():
    """The fixtures' input compressed by this build's writer."""
    raw = np.fromfile(ECG, dtype="<u2")[:3000]
    samples = ((raw.astype(np.float64) - 1024) / 200).astype(np.float32)
    return compress_signal(samples, CompressionOptions(coder="deflate"))


def test_the_fixtures_come_from_two_writers():
    assert fixture("libdeflate")[52:] != fixture("zlib")[52:]


@pytest.mark.parametrize("writer", WRITERS)
def test_each_writers_container_decodes_to_what_this_build_writes(writer, fresh):
    container = fixture(writer)
    assert header_without_payload_length(container) == header_without_payload_length(fresh)
    assert coefficients(container) == coefficients(fresh)
    restored = decompress_signal(container)
    assert restored.tobytes() == decompress_signal(fresh).tobytes()
    assert restored.size == 3000
