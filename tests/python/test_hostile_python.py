"""Python code that runs in the middle of a call and works against it.

Argument conversions, imports, signal handlers and finalizers run user code
while a call is under way. Each test runs the hostile call in a fresh
interpreter, so that a crash shows as a signal return code and a hang as a
timeout, and checks that the call ends with its ordinary result or an
ordinary exception.
"""
import signal
import subprocess
import sys
import textwrap

import pytest

from conftest import real_looking_signal, run_isolated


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
            assert not hasattr(exc, "__notes__"), exc.__notes__
        else:
            raise AssertionError("compressed with a hollow instance")
        # Instances that came from the constructor still work.
        assert quorvanet.decompress_signal(compress_signal(data, made_before)).shape == (500,)
        print("refused")
    """)
    assert out.strip() == "refused"


# ------------------------------------------------ re-entrant first use

# A timer's handler decodes while the outer call's first NumPy import runs
# (or, when the import is quicker than the timer, later on): whichever spot
# it meets, the outer call succeeds. Ten isolated runs, each must pass.
TIMER_DURING_NUMPYS_IMPORT = """
    import signal, sys
    import quorvanet

    container = bytes.fromhex(sys.argv[1])
    inner = []

    def handler(signum, frame):
        signal.setitimer(signal.ITIMER_REAL, 0)
        if inner:   # a second expiry, already pending when the timer stopped
            return
        try:
            inner.append(quorvanet.decompress_signal(container).shape)
        except BaseException as exc:   # the outcome is recorded, whatever it is
            inner.append(type(exc).__name__)

    signal.signal(signal.SIGALRM, handler)
    assert "numpy" not in sys.modules
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    outer = quorvanet.decompress_signal(container).shape
    signal.setitimer(signal.ITIMER_REAL, 0)
    assert outer == (300,), outer
    assert inner in ([], [(300,)], ["InternalFault"]), inner
    assert quorvanet.decompress_signal(container).shape == (300,)
    import numpy
    print("ok")
"""


def test_timer_decoding_during_the_first_numpy_import():
    container = __import__("quorvanet").compress_signal(real_looking_signal(300))
    for run in range(10):
        out = run_isolated(TIMER_DURING_NUMPYS_IMPORT, container.hex(), timeout=30)
        assert out.strip() == "ok", run


# An exception that is no Exception, or a RecursionError, raised inside
# NumPy's first import, reaches the caller as it is, not as
# the internal fault; the table stays
# unmade, and the next call makes it. It is raised where NumPy's extension
# is looked up, and where datetime is, which NumPy's extension imports
# through an interpreter call that would turn it into an ImportError.
INTERRUPTED_NUMPY_IMPORT = """
    import sys
    import quorvanet

    container = bytes.fromhex(sys.argv[1])
    raised = getattr(__builtins__, sys.argv[2])
    where = sys.argv[3]

    class InterruptingFinder:
        def find_spec(self, name, path=None, target=None):
            if name.endswith(where):
                raise raised("interrupted")
            return None

    assert "datetime" not in sys.modules

    finder = InterruptingFinder()
    sys.meta_path.insert(0, finder)
    for call in (lambda: quorvanet.decompress_signal(container),
                 lambda: quorvanet.compress_signal([1.0])):
        try:
            call()
        except BaseException as exc:
            assert type(exc) is raised, repr(exc)
            assert exc.args == ("interrupted",)
        else:
            raise AssertionError("the call did not see the interruption")
    sys.meta_path.remove(finder)
    assert quorvanet.decompress_signal(container).shape == (300,)
    import numpy
    print("ok")
"""


@pytest.mark.parametrize("where", ["._multiarray_umath", "datetime"])
@pytest.mark.parametrize("raised", ["KeyboardInterrupt", "SystemExit", "GeneratorExit",
                                    "RecursionError"])
def test_interruption_of_the_first_numpy_import_propagates(raised, where):
    container = __import__("quorvanet").compress_signal(real_looking_signal(300))
    out = run_isolated(INTERRUPTED_NUMPY_IMPORT, container.hex(), raised, where, timeout=30)
    assert out.strip() == "ok"


# Ctrl-C while the first call imports NumPy, at delays from 1 to 130 ms:
# the call finishes or raises KeyboardInterrupt, never the internal fault.
CTRL_C_DURING_THE_FIRST_CALL = """
    import signal, sys
    import quorvanet

    container = bytes.fromhex(sys.argv[1])
    signal.signal(signal.SIGALRM, signal.default_int_handler)
    signal.setitimer(signal.ITIMER_REAL, float(sys.argv[2]))
    try:
        quorvanet.decompress_signal(container)
        signal.setitimer(signal.ITIMER_REAL, 0)
        print("finished")
    except KeyboardInterrupt:
        print("interrupted")
    except BaseException as exc:
        print(type(exc).__name__, str(exc)[:300])
"""


def test_ctrl_c_during_the_first_call_stays_keyboard_interrupt():
    container = __import__("quorvanet").compress_signal(real_looking_signal(300))
    for delay in (0.001, 0.003, 0.007, 0.015, 0.025, 0.04, 0.06, 0.09, 0.13):
        try:
            result = subprocess.run(
                [sys.executable, "-c", textwrap.dedent(CTRL_C_DURING_THE_FIRST_CALL),
                 container.hex(), str(delay)], capture_output=True, text=True, timeout=30)
        except subprocess.TimeoutExpired:
            pytest.fail(f"hung at {delay} s")
        # The outcome is printed first; the interpreter may then end a
        # process that saw an interruption by SIGINT, as after an unhandled
        # one, and one that the timer interrupts at exit with 1.
        assert result.returncode in (0, 1, -signal.SIGINT), (
            delay, result.returncode, result.stderr[-2000:])
        assert result.stdout.strip() in ("finished", "interrupted", ""), (delay, result.stdout)


# Ctrl-C inside the table import of one of NumPy's own C extensions, which
# NumPy's import runs (the first interpreter-level import of NumPy's core
# extension, with an empty from-list, while the package runs): NumPy prints
# the KeyboardInterrupt and raises an ImportError that does not chain it.
# The first call still raises KeyboardInterrupt; a plain `import numpy`
# there raises NumPy's ImportError. NumPy stays broken for the process
# either way (its own doing), so nothing is checked afterwards.
INTERRUPTED_TABLE_IMPORT_OF_A_NUMPY_EXTENSION = """
    import builtins, sys
    import quorvanet

    container = bytes.fromhex(sys.argv[1])
    original_import = builtins.__import__
    raised = []

    def hook(name, globals=None, locals=None, fromlist=(), level=0):
        numpy = sys.modules.get("numpy")
        if (not raised and level == 0 and fromlist == [] and name.endswith("._multiarray_umath")
                and numpy is not None and getattr(numpy.__spec__, "_initializing", False)):
            raised.append(name)
            raise KeyboardInterrupt("interrupted")
        return original_import(name, globals, locals, fromlist, level)

    builtins.__import__ = hook
    try:
        if sys.argv[2] == "module_call":
            quorvanet.decompress_signal(container)
        else:
            import numpy
    except BaseException as exc:   # recorded, whatever it is
        print(type(exc).__name__, len(raised))
"""


@pytest.mark.parametrize("first, seen", [("module_call", "KeyboardInterrupt 1"),
                                         ("plain_import", "ImportError 1")])
def test_interruption_printed_by_a_numpy_extension_stays_keyboard_interrupt(first, seen):
    container = __import__("quorvanet").compress_signal(real_looking_signal(300))
    out = run_isolated(INTERRUPTED_TABLE_IMPORT_OF_A_NUMPY_EXTENSION, container.hex(), first,
                       timeout=30)
    assert out.strip() == seen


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
    # it imports through builtins.__import__, whose hook compresses: that
    # call is refused at once. A hook that then raises fails the outer call's
    # import with the internal fault; either way the next call makes the
    # table.
    out = run_isolated(f"hook_raises = {hook_raises}\n" + textwrap.dedent("""
        import builtins
        import numpy as np
        import quorvanet

        data = np.sin(np.arange(600, dtype=np.float32) / 5)
        original_import = builtins.__import__
        state = {"inner": None}

        def hook(name, *args, **kwargs):
            if state["inner"] is None and name.startswith("numpy"):
                try:
                    state["inner"] = quorvanet.compress_signal(data)
                except BaseException as exc:
                    state["inner"] = exc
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
        inner = state["inner"]
        assert type(inner).__name__ == "InternalFault", repr(inner)
        assert "still under way on this thread" in str(inner), str(inner)
        later = quorvanet.compress_signal(data)
        if hook_raises:
            assert type(outer).__name__ == "InternalFault", repr(outer)
            assert str(outer) == ("Failed to access NumPy array API capsule: "
                                  "ImportError: refused by the hook"), str(outer)
        else:
            assert outer == later
        assert quorvanet.decompress_signal(later).shape == (600,)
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
