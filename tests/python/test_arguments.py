"""The binder's TypeError texts, shared by the two functions and the
constructor, and the note that marks a failed argument conversion."""

import numpy as np
import pytest

from conftest import assert_raises
from quorvanet import CompressionOptions, compress_signal, decompress_signal

A = np.ones(8, dtype=np.float32)
B = b"QVRN"

CASES = [
    ("compress none", compress_signal, (), {},
     "compress_signal() missing 1 required positional argument: 'data'"),
    ("compress options only", compress_signal, (), {"options": None},
     "compress_signal() missing 1 required positional argument: 'data'"),
    ("compress three", compress_signal, (A, None, 3), {},
     "compress_signal() takes from 1 to 2 positional arguments but 3 were given"),
    ("compress twice", compress_signal, (A,), {"data": A},
     "compress_signal() got multiple values for argument 'data'"),
    ("compress options twice", compress_signal, (A, None), {"options": None},
     "compress_signal() got multiple values for argument 'options'"),
    ("compress unknown", compress_signal, (A,), {"opts": None},
     "compress_signal() got an unexpected keyword argument 'opts'"),
    ("compress case", compress_signal, (A,), {"Data": A},
     "compress_signal() got an unexpected keyword argument 'Data'"),
    ("compress non-ascii", compress_signal, (A,), {"dätä": A},
     "compress_signal() got an unexpected keyword argument 'dätä'"),
    ("compress surrogate", compress_signal, (A,), {"\udc80": A},
     "compress_signal() got an unexpected keyword argument '\udc80'"),
    ("decompress none", decompress_signal, (), {},
     "decompress_signal() missing 1 required positional argument: 'data'"),
    ("decompress two", decompress_signal, (B, B), {},
     "decompress_signal() takes 1 positional arguments but 2 were given"),
    ("decompress twice", decompress_signal, (B,), {"data": B},
     "decompress_signal() got multiple values for argument 'data'"),
    ("decompress unknown", decompress_signal, (), {"data": B, "options": None},
     "decompress_signal() got an unexpected keyword argument 'options'"),
    ("options six", CompressionOptions, ("db4", 6, "high", "arans", 0.5, 1), {},
     "CompressionOptions.__new__() takes from 0 to 5 positional arguments but 6 were given"),
    ("options unknown", CompressionOptions, (), {"options": 1},
     "CompressionOptions.__new__() got an unexpected keyword argument 'options'"),
    ("options twice", CompressionOptions, ("db4",), {"method": "db4"},
     "CompressionOptions.__new__() got multiple values for argument 'method'"),
    # Binding fails before any argument is converted or checked.
    ("options bind first", CompressionOptions, (None,), {"foo": 1},
     "CompressionOptions.__new__() got an unexpected keyword argument 'foo'"),
    ("compress bind first", compress_signal, ("not an array", 5, 6), {},
     "compress_signal() takes from 1 to 2 positional arguments but 3 were given"),
]


@pytest.mark.parametrize("call, args, kwargs, message", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_binder_messages_without_note(call, args, kwargs, message):
    assert_raises(lambda: call(*args, **kwargs), TypeError, message)


def test_keywords_are_matched_in_call_order():
    # The first offending keyword of the call decides.
    assert_raises(lambda: CompressionOptions(zzz=1, method="db4", aaa=2), TypeError,
                  "CompressionOptions.__new__() got an unexpected keyword argument 'zzz'")


def test_data_by_keyword_is_accepted():
    container = compress_signal(data=A, options=None)
    assert compress_signal(options=None, data=A) == container
    assert len(decompress_signal(data=container)) == len(A)


class RecordingError(Exception):
    """Records the notes given through its add_note method."""

    def add_note(self, note):
        self.recorded = note
        super().add_note(note)


class NoNotes(Exception):
    def add_note(self, note):
        raise RuntimeError("notes refused")


class RaisingIndex:
    def __init__(self, exc):
        self.exc = exc

    def __index__(self):
        raise self.exc


def test_note_is_attached_through_add_note():
    exc = assert_raises(lambda: CompressionOptions(scale=RaisingIndex(RecordingError("x"))),
                        RecordingError, "x", "while processing 'scale'")
    assert exc.recorded == "while processing 'scale'"


def test_failing_add_note_is_dropped_silently():
    exc = assert_raises(lambda: CompressionOptions(scale=RaisingIndex(NoNotes("y"))),
                        NoNotes, "y")
    assert exc.__context__ is None


def test_note_keeps_the_traceback_and_shows_after_the_message():
    import traceback

    with pytest.raises(TypeError) as info:
        compress_signal(A, 3)
    text = "".join(traceback.format_exception(info.value))
    assert text.rstrip().endswith(
        "TypeError: 'int' object is not an instance of 'CompressionOptions'\n"
        "while processing 'options'")
