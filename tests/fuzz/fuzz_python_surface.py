"""Atheris target over the module's Python surface.

Each input is decoded into a recipe: which entry to call (the constructor
of CompressionOptions, compress_signal, decompress_signal), which arguments
by position and by keyword, and what each argument is: plain values of
every kind the entries meet (texts, integers, floats, bytes, arrays of many
dtypes, shapes and layouts, options instances) and hostile objects whose
conversion hooks (__index__, __float__) drop other arguments from the
dicts that hold them, collect garbage, raise, or call back into the module.

Every call must end with a result or an ordinary exception (an Exception
subclass); the module's internal-fault exception, derived from
BaseException, is a failure. Results are checked for their type and shape,
and a call whose hooks only drop arguments or call back must end exactly
as the same call with quiet hooks does. (An instance that skipped the
constructor needs a replaced `CompressionOptions.__new__`, which cannot be
undone in the process; tests/python/test_hostile_python.py covers it.)

    python tests/fuzz/fuzz_python_surface.py [libFuzzer flags] [corpus dir]
"""
import gc
import sys

import atheris
import numpy as np

# The extension's own coverage comes from its sanitizer-coverage build
# (tests/fuzz/run_python.sh); this file's functions are instrumented below.
from quorvanet import CompressionOptions, compress_signal, decompress_signal

SIGNAL = np.sin(np.arange(300, dtype=np.float32) / 7.0)
CONTAINERS = [compress_signal(SIGNAL, CompressionOptions(coder=c))
              for c in ("cmodel", "arans", "deflate")]
OPTION_TEXTS = ["cdf53", "cdf97", "db4", "sym4", "low", "medium", "high",
                "auto", "deflate", "arans", "cmodel", "", "CDF97", "x" * 5000,
                "\ud800", "d\u00e9"]
KEYWORDS = ["method", "scale", "cutoff", "coder", "quant_multiplier", "data",
            "options", "other", "m\u00e9thod", "\udcff"]
DTYPES = [np.float32, np.float64, np.dtype(">f4"), np.dtype(">f8"), np.float16,
          np.int32, np.complex64, np.dtype([("a", "<f4")]), np.dtype("O")]


class Ordinary(Exception):
    """What a raising hook raises."""


class Hooked:
    """Converts to `value` through __index__ and __float__. When `active`,
    its hook first does `action`: "drop" deletes `targets` from every dict
    that holds this object, "raise" raises Ordinary, "call" calls back into
    the module, "collect" runs the cycle collector."""
    depth = 0

    def __init__(self, value, action, targets, active):
        self.value, self.action, self.targets, self.active = value, action, targets, active

    @atheris.instrument_func
    def _hook(self):
        if not self.active:
            return
        if self.action == "drop":
            for referrer in gc.get_referrers(self):
                if isinstance(referrer, dict) and any(v is self for v in referrer.values()):
                    for name in self.targets:
                        referrer.pop(name, None)
                elif isinstance(referrer, list) and any(v is self for v in referrer):
                    del referrer[:]
            gc.collect()
        elif self.action == "raise":
            raise Ordinary("hook")
        elif self.action == "call" and Hooked.depth < 3:
            Hooked.depth += 1
            try:
                decompress_signal(CONTAINERS[0])
                compress_signal(SIGNAL, CompressionOptions(scale=Hooked(8, "collect", (), True)))
            finally:
                Hooked.depth -= 1
        elif self.action == "collect":
            gc.collect()

    def __index__(self):
        self._hook()
        return self.value

    def __float__(self):
        self._hook()
        return float(self.value)


class Text(str):
    """A str subclass whose comparison and hashing hooks run Python code."""
    def __eq__(self, other):
        gc.collect()
        return str.__eq__(self, other)

    __hash__ = str.__hash__


class KeyName(str):
    """A keyword name whose str conversion (used by the binder's error
    messages) runs the cycle collector when active."""
    active = False

    def __str__(self):
        if KeyName.active:
            gc.collect()
        return str.__str__(self)


class ArraySubclass(np.ndarray):
    pass


@atheris.instrument_func
def recipe_value(fdp):
    """A description of one argument, drawn from the input."""
    kind = fdp.ConsumeIntInRange(0, 14)
    if kind == 0:
        return ("none",)
    if kind == 1:
        return ("text", fdp.ConsumeIntInRange(0, len(OPTION_TEXTS) - 1), fdp.ConsumeBool())
    if kind == 2:
        return ("text_raw", fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, 12)))
    if kind == 3:
        return ("int", fdp.ConsumeIntInRange(-300, 300))
    if kind == 4:
        return ("int", fdp.PickValueInList([2**63, -2**63 - 1, 2**1100, 11, 6, 12, True]))
    if kind == 5:
        return ("float", fdp.PickValueInList([0.5, 11.0, -1.0, 0.0, 1e300, float("nan"),
                                              float("inf"), -float("inf"), 3.0, 2.0**-140]))
    if kind == 6:
        return ("hooked", fdp.ConsumeIntInRange(-2, 300),
                fdp.PickValueInList(["drop", "raise", "call", "collect"]),
                tuple(k for k in KEYWORDS[:7] if fdp.ConsumeBool()))
    if kind == 7:
        return ("container", fdp.ConsumeIntInRange(0, len(CONTAINERS) - 1),
                fdp.ConsumeIntInRange(0, 400), fdp.ConsumeIntInRange(0, 255),
                fdp.ConsumeIntInRange(0, 500))
    if kind == 8:
        return ("bytes", fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 120)),
                fdp.PickValueInList(["bytes", "bytearray", "memoryview", "subclass"]))
    if kind in (9, 10):
        return ("array", fdp.ConsumeIntInRange(0, len(DTYPES) - 1),
                fdp.ConsumeIntInRange(0, 40), fdp.PickValueInList([1, 1, 2, -1]),
                fdp.ConsumeIntInRange(0, 3), fdp.ConsumeBool(), fdp.ConsumeBool())
    if kind == 11:
        return ("options", fdp.ConsumeIntInRange(0, 3), fdp.ConsumeIntInRange(5, 13),
                fdp.ConsumeIntInRange(0, 3))
    if kind == 12:
        return ("options_kwargs", fdp.ConsumeIntInRange(0, len(OPTION_TEXTS) - 1),
                fdp.ConsumeIntInRange(0, 300))
    if kind == 13:
        return ("list", fdp.ConsumeIntInRange(0, 5))
    return ("object",)


@atheris.instrument_func
def materialise(recipe, active):
    """The argument a recipe describes, with its hooks active or quiet."""
    kind = recipe[0]
    if kind == "none":
        return None
    if kind == "text":
        text = "".join(list(OPTION_TEXTS[recipe[1]]))   # a fresh object each time
        return Text(text) if recipe[2] else text
    if kind == "text_raw":
        return "".join(list(recipe[1]))
    if kind in ("int", "float"):
        return recipe[1]
    if kind == "hooked":
        return Hooked(recipe[1], recipe[2], recipe[3], active)
    if kind == "container":
        data = bytearray(CONTAINERS[recipe[1]])
        if recipe[2] < len(data):
            data[recipe[2]] = recipe[3]
        return bytes(data[:len(data) - recipe[4] if recipe[4] < len(data) else len(data)])
    if kind == "bytes":
        raw = recipe[1]
        return {"bytes": raw, "bytearray": bytearray(raw), "memoryview": memoryview(raw),
                "subclass": type("Blob", (bytes,), {})(raw)}[recipe[2]]
    if kind == "array":
        _, dtype_index, n, step, shape_kind, read_only, subclass = recipe
        dtype = DTYPES[dtype_index]
        base = np.linspace(-2.0, 3.0, max(n * abs(step), 1)).astype(dtype)
        array = base[::step] if n else base[:0]
        if shape_kind == 1:
            array = array.reshape(1, -1)
        elif shape_kind == 2:
            array = np.asarray(array[0] if len(array) else 0.0, dtype=dtype)
        if subclass and array.dtype != object:
            array = array.view(ArraySubclass)
        if read_only:
            array.flags.writeable = False
        return array
    if kind == "options":
        _, method, scale, coder = recipe
        return CompressionOptions(["cdf53", "cdf97", "db4", "sym4"][method],
                                  min(max(scale, 6), 12), coder=["auto", "deflate", "arans",
                                                                  "cmodel"][coder])
    if kind == "options_kwargs":
        try:
            return CompressionOptions(cutoff=materialise(("text", recipe[1], True), active),
                                      scale=recipe[2])
        except Exception as exc:   # the failure itself becomes the argument
            return exc
    if kind == "list":
        return [0.5] * recipe[1]
    return object()


ENTRIES = [CompressionOptions, compress_signal, decompress_signal]


@atheris.instrument_func
def describe(outcome):
    """A comparable summary of a result or an exception."""
    if isinstance(outcome, BaseException):
        return (type(outcome).__name__, outcome.args, getattr(outcome, "__notes__", None))
    if isinstance(outcome, CompressionOptions):
        return ("options", compress_signal(SIGNAL, outcome))
    if isinstance(outcome, np.ndarray):
        return ("array", outcome.dtype.str, outcome.shape, outcome.tobytes())
    return (type(outcome).__name__, outcome)


@atheris.instrument_func
def check_result(entry, result):
    if entry is CompressionOptions:
        assert type(result) is CompressionOptions
    elif entry is compress_signal:
        assert type(result) is bytes and result[:4] == b"QVRN", result[:8]
        restored = decompress_signal(result)
        assert restored.dtype == np.float32 and restored.ndim == 1
    else:
        assert type(result) is np.ndarray and result.dtype == np.float32
        assert result.ndim == 1 and result.flags.writeable and result.flags.c_contiguous


@atheris.instrument_func
def call(entry, positional, keywords, active):
    args = [materialise(r, active) for r in positional]
    kwargs = {(KeyName(name) if subclass else name): materialise(r, active)
              for (name, subclass), r in keywords}
    KeyName.active = active
    try:
        return entry(*args, **kwargs)
    except Exception as exc:   # ordinary failures are outcomes; anything else escapes
        return exc
    finally:
        KeyName.active = False


@atheris.instrument_func
def TestOneInput(data):
    fdp = atheris.FuzzedDataProvider(data)
    entry = ENTRIES[fdp.ConsumeIntInRange(0, 2)]
    positional = [recipe_value(fdp) for _ in range(fdp.ConsumeIntInRange(0, 6))]
    keywords = []
    for _ in range(fdp.ConsumeIntInRange(0, 5)):
        name = KEYWORDS[fdp.ConsumeIntInRange(0, len(KEYWORDS) - 1)]
        if all(name != k for (k, _), _ in keywords):
            keywords.append(((name, fdp.ConsumeBool()), recipe_value(fdp)))

    hostile = call(entry, positional, keywords, active=True)
    if not isinstance(hostile, BaseException):
        check_result(entry, hostile)
    # Hooks that raise may change the outcome; every other hook must not.
    kinds = {r[2] for r in positional + [r for _, r in keywords] if r[0] == "hooked"}
    if "raise" not in kinds:
        quiet = call(entry, positional, keywords, active=False)
        assert describe(hostile) == describe(quiet), (describe(hostile), describe(quiet))


def main():
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
