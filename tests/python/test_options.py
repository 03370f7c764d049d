import inspect
import itertools
import math
import sys

import numpy as np
import pytest

from conftest import assert_raises, header_multiplier
from quorvanet import CompressionOptions, compress_signal

KEYWORDS = {"method": "db4", "scale": 6, "cutoff": "high", "coder": "arans",
            "quant_multiplier": 0.5}


def test_defaults_equal_no_options(signal):
    expected = compress_signal(signal)
    assert compress_signal(signal, None) == expected
    assert compress_signal(signal, options=None) == expected
    assert compress_signal(signal, CompressionOptions()) == expected
    # Cdf97, scale 11, cmodel (recorded for auto), multiplier 2^11.
    assert expected[8:12] == b"cf97" and expected[13] == 11 and expected[14] == 2
    assert header_multiplier(expected) == 2048.0


def test_positional_and_keyword_in_any_order_give_the_same_record(signal):
    expected = compress_signal(signal, CompressionOptions("db4", 6, "high", "arans", 0.5))
    assert expected[8:12] == b"db04" and expected[13] == 6 and expected[14] == 1
    assert header_multiplier(expected) == 0.5
    for order in itertools.permutations(KEYWORDS):
        options = CompressionOptions(**{name: KEYWORDS[name] for name in order})
        assert compress_signal(signal, options) == expected, order


@pytest.mark.parametrize("method, code", [("cdf53", b"cf53"), ("cdf97", b"cf97"),
                                          ("db4", b"db04"), ("sym4", b"sym4")])
def test_method_reaches_the_container(signal, method, code):
    assert compress_signal(signal, CompressionOptions(method))[8:12] == code


@pytest.mark.parametrize("coder, recorded", [("deflate", 0), ("arans", 1), ("cmodel", 2),
                                             ("auto", 2), (None, 2)])
def test_coder_reaches_the_container(signal, coder, recorded):
    assert compress_signal(signal, CompressionOptions(coder=coder))[14] == recorded


def test_auto_omitted_and_none_encode_as_cmodel(signal):
    expected = compress_signal(signal, CompressionOptions(coder="cmodel"))
    for options in (CompressionOptions(), CompressionOptions(coder=None),
                    CompressionOptions(coder="auto")):
        assert compress_signal(signal, options) == expected


class Text(str):
    pass


class Index:
    def __index__(self):
        return 7


class Real:
    def __float__(self):
        return 0.25


@pytest.mark.parametrize("kwargs, scale, multiplier", [
    ({"method": Text("sym4"), "cutoff": Text("medium"), "coder": Text("deflate")}, 11, 2048.0),
    ({"scale": 6}, 6, 64.0),
    ({"scale": 12}, 12, 4096.0),
    ({"scale": Index()}, 7, 128.0),
    ({"quant_multiplier": 3}, 11, 3.0),
    ({"quant_multiplier": Real()}, 11, 0.25),
    ({"quant_multiplier": Index()}, 11, 7.0),
    ({"quant_multiplier": 0.1}, 11, float(np.float32(0.1))),
    # Accepted unchecked; compression then uses 2^scale.
    ({"quant_multiplier": 0.0}, 11, 2048.0),
    ({"quant_multiplier": -2.0}, 11, 2048.0),
    ({"quant_multiplier": math.nan}, 11, 2048.0),
    ({"quant_multiplier": math.inf}, 11, 2048.0),
    ({"quant_multiplier": 1e300}, 11, 2048.0),
])
def test_accepted_values(signal, kwargs, scale, multiplier):
    container = compress_signal(signal, CompressionOptions(**kwargs))
    assert container[13] == scale
    assert header_multiplier(container) == multiplier


METHOD_HINT = ", expected 'cdf97' or 'cdf53' or 'db4' or 'sym4'"
CUTOFF_HINT = ", expected 'low' or 'medium' or 'high'"

FAILURES = [
    # (kwargs, exception, message, note)
    ({"method": "CDF97"}, ValueError, "Unknown method CDF97" + METHOD_HINT, None),
    ({"method": ""}, ValueError, "Unknown method " + METHOD_HINT, None),
    ({"method": "cdf97 "}, ValueError, "Unknown method cdf97 " + METHOD_HINT, None),
    ({"method": "dé4"}, ValueError, "Unknown method dé4" + METHOD_HINT, None),
    ({"cutoff": "Medium"}, ValueError, "Unknown cutoff level Medium" + CUTOFF_HINT, None),
    ({"coder": "Cmodel"}, ValueError,
     "Unknown coder Cmodel, expected 'auto', 'deflate', 'arans'", None),
    ({"scale": 5}, ValueError, "Only scaled 6..12 is supported, but it was 5", None),
    ({"scale": 13}, ValueError, "Only scaled 6..12 is supported, but it was 13", None),
    ({"scale": 255}, ValueError, "Only scaled 6..12 is supported, but it was 255", None),
    ({"scale": True}, ValueError, "Only scaled 6..12 is supported, but it was 1", None),
    ({"scale": 0}, ValueError, "Only scaled 6..12 is supported, but it was 0", None),
    ({"scale": 256}, OverflowError, "out of range integral type conversion attempted",
     "while processing 'scale'"),
    ({"scale": -1}, OverflowError, "out of range integral type conversion attempted",
     "while processing 'scale'"),
    ({"scale": 2**70}, OverflowError, "Python int too large to convert to C long",
     "while processing 'scale'"),
    ({"scale": 11.0}, TypeError, "'float' object cannot be interpreted as an integer",
     "while processing 'scale'"),
    ({"scale": None}, TypeError, "'NoneType' object cannot be interpreted as an integer",
     "while processing 'scale'"),
    ({"method": None}, TypeError, "'None' is not an instance of 'str'",
     "while processing 'method'"),
    ({"cutoff": None}, TypeError, "'None' is not an instance of 'str'",
     "while processing 'cutoff'"),
    ({"cutoff": b"low"}, TypeError, "'bytes' object is not an instance of 'str'",
     "while processing 'cutoff'"),
    ({"coder": 2}, TypeError, "'int' object is not an instance of 'str'",
     "while processing 'coder'"),
    ({"method": "\udc80"}, UnicodeEncodeError, None, "while processing 'method'"),
    ({"quant_multiplier": "2"}, TypeError, "must be real number, not str",
     "while processing 'quant_multiplier'"),
    ({"quant_multiplier": 10**400}, OverflowError, "int too large to convert to float",
     "while processing 'quant_multiplier'"),
    # Extraction of every given argument comes before any check.
    ({"method": "x", "scale": 11.5}, TypeError,
     "'float' object cannot be interpreted as an integer", "while processing 'scale'"),
    ({"method": "x", "coder": 1}, TypeError, "'int' object is not an instance of 'str'",
     "while processing 'coder'"),
    # Checks in the order method, cutoff, scale, coder.
    ({"method": "x", "cutoff": "y"}, ValueError, "Unknown method x" + METHOD_HINT, None),
    ({"scale": 99, "cutoff": "y"}, ValueError, "Unknown cutoff level y" + CUTOFF_HINT, None),
    ({"scale": 99, "coder": "y"}, ValueError,
     "Only scaled 6..12 is supported, but it was 99", None),
]


@pytest.mark.parametrize("kwargs, exc_type, message, note", FAILURES,
                         ids=[repr(f[0]) for f in FAILURES])
def test_construction_failures(kwargs, exc_type, message, note):
    if message is None:  # the interpreter's own text
        with pytest.raises(exc_type) as info:
            CompressionOptions(**kwargs)
        assert info.value.__notes__ == [note]
    else:
        assert_raises(lambda: CompressionOptions(**kwargs), exc_type, message, note)


def test_options_argument_must_be_an_instance():
    data = np.ones(4, dtype=np.float32)
    for options, name in (("db4", "str"), (4, "int"), (CompressionOptions, "type")):
        assert_raises(lambda: compress_signal(data, options), TypeError,
                      f"'{name}' object is not an instance of 'CompressionOptions'",
                      "while processing 'options'")
    # The options check comes before the array check.
    assert_raises(lambda: compress_signal("text", 4), TypeError,
                  "'int' object is not an instance of 'CompressionOptions'",
                  "while processing 'options'")


def test_class_properties():
    cls = CompressionOptions
    assert cls.__module__ == "builtins"
    assert cls.__name__ == cls.__qualname__ == "CompressionOptions"
    assert cls.__doc__ == ""
    assert cls.__text_signature__ == (
        '(method="cdf97", scale=11, cutoff="low", coder=None, quant_multiplier=None)')
    assert list(inspect.signature(cls).parameters) == list(KEYWORDS)
    assert cls.__bases__ == (object,)
    assert "__dict__" not in dir(cls) and "__weakref__" not in dir(cls)
    with pytest.raises(TypeError):
        class Derived(CompressionOptions):
            pass
    # Not immutable: Python code may set attributes on the class object.
    cls.scratch = 1
    assert cls.scratch == 1 and CompressionOptions().scratch == 1
    del cls.scratch
    assert not hasattr(cls, "scratch")


def test_instance_properties(signal):
    first, second = CompressionOptions(), CompressionOptions()
    assert first != second and first == first
    assert hash(first) != hash(second)
    assert repr(first).startswith("<builtins.CompressionOptions object at 0x")
    for name in ("method", "scale", "anything"):
        with pytest.raises(AttributeError):
            getattr(first, name)
        with pytest.raises(AttributeError):
            setattr(first, name, 1)
    # The default __init__ accepts the arguments and changes nothing: the
    # record still holds the defaults, not db4 at scale 6.
    defaults = compress_signal(signal, second)
    assert first.__init__("db4", 6) is None
    assert compress_signal(signal, first) == defaults
    assert defaults[8:12] == b"cf97" and defaults[13] == 11


def test_construction_leaves_no_reference_behind():
    # Every live instance holds a reference to its class.
    refs = sys.getrefcount(CompressionOptions)
    for _ in range(100):
        with pytest.raises(ValueError):
            CompressionOptions(scale=99)
        CompressionOptions("db4", 6, "high", "arans", 0.5)
    assert sys.getrefcount(CompressionOptions) == refs
