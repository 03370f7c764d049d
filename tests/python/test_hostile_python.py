"""Python code that runs in the middle of a call and works against it.

Argument conversions, imports, signal handlers and finalizers run user code
while a call is under way. Each test runs the hostile call in a fresh
interpreter, so that a crash shows as a signal return code and a hang as a
timeout, and checks that the call ends with its ordinary result or an
ordinary exception.
"""
import subprocess
import sys
import textwrap

import pytest

from conftest import real_looking_signal


def run_isolated(script, *args, timeout=60):
    """Runs `script` in a fresh interpreter; its stdout, once it exited 0."""
    try:
        result = subprocess.run([sys.executable, "-c", textwrap.dedent(script), *args],
                                capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"hung for {timeout} s")
    assert result.returncode == 0, (result.returncode, result.stderr[-3000:])
    return result.stdout


# ------------------------------------------------- arguments freed mid-call

# `Dropper` converts to its value, and first deletes the named keyword
# arguments from every dict that holds it (the caller's and the one the
# constructor was given), so that the constructor is the last holder of
# each dropped argument.
DROPPER = """
    import gc, sys
    import numpy as np
    from quorvanet import CompressionOptions, compress_signal

    class Dropper:
        def __init__(self, value, drop):
            self.value, self.drop = value, drop
        def _drop(self):
            for referrer in gc.get_referrers(self):
                if isinstance(referrer, dict) and any(v is self for v in referrer.values()):
                    for name in self.drop:
                        referrer.pop(name, None)
            gc.collect()
        def __index__(self):
            self._drop()
            return self.value
        def __float__(self):
            self._drop()
            return float(self.value)

    class Text(str):
        pass

    def outcome(make_kwargs, drop):
        kwargs = make_kwargs(drop)
        try:
            options = CompressionOptions(**kwargs)
        except Exception as exc:
            return repr((type(exc).__name__, exc.args, getattr(exc, "__notes__", None)))
        data = np.sin(np.arange(700, dtype=np.float32) / 9)
        return compress_signal(data, options).hex()
"""

# Each case builds fresh arguments; texts are made at run time, so that
# nothing but the argument dicts holds them.
FREED_ARGUMENT_CASES = {
    "subclass_text_dropped_by_scale": """
        lambda drop: {"method": Text("x" * 1_000_000), "scale": Dropper(11, drop)}, ("method",)""",
    "plain_text_dropped_by_scale": """
        lambda drop: {"method": "y" * 100_000, "scale": Dropper(11, drop)}, ("method",)""",
    "texts_dropped_by_multiplier": """
        lambda drop: {"cutoff": Text("m" * 1_000_000), "coder": "c" * 60_000,
                      "quant_multiplier": Dropper(3, drop)}, ("cutoff", "coder")""",
    "valid_text_dropped_by_multiplier": """
        lambda drop: {"method": Text("".join(["d", "b4"])), "coder": "".join(["ar", "ans"]),
                      "quant_multiplier": Dropper(40, drop)}, ("method", "coder")""",
    "later_arguments_dropped_by_scale": """
        lambda drop: {"scale": Dropper(8, drop), "cutoff": Text("".join(["hi", "gh"])),
                      "quant_multiplier": Dropper(25, ())}, ("cutoff", "quant_multiplier")""",
    "unconverted_text_dropped_by_scale": """
        lambda drop: {"scale": Dropper(9, drop), "cutoff": Text("q" * 1_000_000)}, ("cutoff",)""",
}


@pytest.mark.parametrize("case", FREED_ARGUMENT_CASES.values(), ids=FREED_ARGUMENT_CASES.keys())
def test_arguments_dropped_by_a_conversion_hook_stay_alive(case):
    out = run_isolated(DROPPER + f"""
    make_kwargs, drop = {case.strip()}
    # The hostile call first: the allocator still unmaps a freed long text.
    hostile = outcome(make_kwargs, drop)
    untouched = outcome(make_kwargs, ())
    assert hostile == untouched, (hostile[:200], untouched[:200])
    print(untouched[:40])
    """)
    assert out.strip()


# --------------------------------------------- instance without constructor

def test_instance_that_skipped_the_constructor_is_refused_before_the_codec():
    out = run_isolated("""
        import numpy as np
        import quorvanet
        from quorvanet import CompressionOptions, compress_signal

        data = np.sin(np.arange(500, dtype=np.float32))
        made_before = CompressionOptions(scale=7)
        CompressionOptions.__new__ = lambda cls, *a, **k: object.__new__(cls)
        hollow = CompressionOptions()
        try:
            compress_signal(data, hollow)
        except ValueError as exc:
            assert exc.args == ("CompressionOptions instance was not made by its constructor",)
            assert exc.__notes__ == ["while processing 'options'"]
        else:
            raise AssertionError("compressed with a hollow instance")
        # Instances that came from the constructor still work.
        assert quorvanet.decompress_signal(compress_signal(data, made_before)).shape == (500,)
        print("refused")
    """)
    assert out.strip() == "refused"


# ------------------------------------------------ re-entrant first use

def test_signal_handler_decoding_during_the_first_numpy_import():
    # The outer decode imports NumPy (the first use of its API table); a
    # timer's handler decodes again while that import runs.
    container = __import__("quorvanet").compress_signal(real_looking_signal(300))
    out = run_isolated("""
        import signal, sys
        import quorvanet

        container = bytes.fromhex(sys.argv[1])
        state = {"outer_running": False, "inner": None, "during_outer": None}

        def handler(signum, frame):
            signal.setitimer(signal.ITIMER_REAL, 0)
            state["during_outer"] = state["outer_running"]
            try:
                state["inner"] = quorvanet.decompress_signal(container).shape
            except BaseException as exc:   # the outcome is recorded, whatever it is
                state["inner"] = type(exc).__name__

        signal.signal(signal.SIGALRM, handler)
        assert "numpy" not in sys.modules
        state["outer_running"] = True
        signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
        outer = quorvanet.decompress_signal(container).shape
        state["outer_running"] = False
        signal.setitimer(signal.ITIMER_REAL, 0)
        assert outer == (300,), outer
        assert state["during_outer"] is True, state
        # A decode that runs later, on the finished table, works.
        assert quorvanet.decompress_signal(container).shape == (300,)
        print(state["inner"])
    """, container.hex(), timeout=30)
    assert out.strip() in {"(300,)", "InternalFault", "ImportError"}, out


def test_finalizer_decoding_during_the_first_successful_decode():
    # The first successful decode makes the class of the owner of returned
    # arrays; that allocation runs the cycle collector, whose finalizer
    # decodes again.
    out = run_isolated("""
        import gc
        import numpy as np
        import quorvanet

        container = quorvanet.compress_signal(np.sin(np.arange(400, dtype=np.float32)))
        state = {"armed": False, "inner": None}

        class Decoder:
            def __init__(self):
                self.cycle = self
            def __del__(self):
                if state["armed"]:
                    state["armed"] = False
                    state["inner"] = quorvanet.decompress_signal(container)
                else:
                    Decoder()   # keep a finalizer pending for the next collection

        Decoder()
        gc.set_threshold(1, 1, 1)
        state["armed"] = True
        outer = quorvanet.decompress_signal(container)
        gc.set_threshold(700, 10, 10)
        state["armed"] = False
        assert state["inner"] is not None, "the finalizer did not run during the call"
        inner = state["inner"]
        assert type(outer.base) is type(inner.base)
        assert np.array_equal(outer, inner) and outer.shape == (400,)
        print("ok")
    """, timeout=30)
    assert out.strip() == "ok"


@pytest.mark.parametrize("hook_raises", [False, True], ids=["hook_returns", "hook_raises"])
def test_import_hook_compressing_during_the_first_numpy_api_use(hook_raises):
    # NumPy is imported, but the module's API table is not made yet; making
    # it imports through builtins.__import__, whose hook compresses. A hook
    # that then raises fails the outer call's import, after the inner call
    # made the table: the table stays usable.
    out = run_isolated(f"hook_raises = {hook_raises}\n" + textwrap.dedent("""
        import builtins
        import numpy as np
        import quorvanet

        data = np.sin(np.arange(600, dtype=np.float32) / 5)
        original_import = builtins.__import__
        state = {"inner": None}

        def hook(name, *args, **kwargs):
            if state["inner"] is None and name.startswith("numpy"):
                state["inner"] = b""
                state["inner"] = quorvanet.compress_signal(data)
                if hook_raises:
                    raise ImportError("refused by the hook")
            return original_import(name, *args, **kwargs)

        builtins.__import__ = hook
        try:
            outer = quorvanet.compress_signal(data)
        except BaseException as exc:
            outer = exc
        finally:
            builtins.__import__ = original_import
        assert state["inner"], "the hook did not compress during the call"
        if hook_raises:
            assert "refused by the hook" in str(outer), repr(outer)
        else:
            assert outer == state["inner"]
        assert quorvanet.compress_signal(data) == state["inner"]
        print("ok")
    """), timeout=30)
    assert out.strip() == "ok"


# ------------------------------------------------------- module execution

def test_exec_step_holds_an_all_list_that_nothing_else_keeps():
    # A module whose class hands out a new __all__ list on every read: the
    # exec step appends to the list it was given, which only it holds.
    out = run_isolated("""
        import _imp, importlib.util, types

        class FreshAll(types.ModuleType):
            @property
            def __all__(self):
                return ["placeholder"] * 1000

        module = _imp.create_dynamic(importlib.util.find_spec("quorvanet"))
        module.__class__ = FreshAll
        _imp.exec_dynamic(module)
        churn = [[i] * 3 for i in range(10000)]
        print(sorted(name for name in vars(module) if not name.startswith("__")))
    """)
    assert out.strip() == "['CompressionOptions', 'compress_signal', 'decompress_signal']"
