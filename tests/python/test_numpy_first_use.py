"""The module's first use of NumPy beside other code that imports NumPy.

The first call that needs NumPy imports it the way `import numpy` does. The
cases here put that first call where a plain import meets other imports of
NumPy: inside the caller's own `import numpy` on the same thread (import
hooks, finalizers, collector callbacks), beside another thread's import, and
where the import fails in ways that must reach the caller as they are. Each
runs in a fresh interpreter, so that a crash shows as a signal return code
and a hang as a timeout, and each ends by checking that NumPy works, that
later calls work, and that a fixed signal compresses to the bytes a clean
process gives.
"""

import pytest

from conftest import real_looking_signal, run_isolated

# Run after each case: `import numpy` works, later calls work, and the
# container of a fixed signal is the clean process's (argv[1]).
AFTERWARDS = """
    import numpy as np
    assert np.add(np.arange(3), 1).tolist() == [1, 2, 3]
    fixed = np.sin(np.arange(300) / 7).astype(np.float32)
    made = quorvanet.compress_signal(fixed)
    assert made.hex() == sys.argv[1], "the container differs from a clean process's"
    restored = quorvanet.decompress_signal(made)
    assert restored.shape == (300,) and float(np.abs(restored - fixed).max()) < 1e-2
    print("ok")
"""

CLEAN = """
    import sys
    import numpy as np
    import quorvanet
    print(quorvanet.compress_signal(np.sin(np.arange(300) / 7).astype(np.float32)).hex())
"""



@pytest.fixture(scope="module")
def clean():
    """The fixed signal's container, made by a clean process."""
    return run_isolated(CLEAN).strip()


@pytest.fixture(scope="module")
def container():
    return __import__("quorvanet").compress_signal(real_looking_signal(300)).hex()


def run_case(script, clean, *args, timeout=60):
    out = run_isolated(script + AFTERWARDS, clean, *args, timeout=timeout)
    assert out.splitlines()[-1] == "ok", out
    return out.splitlines()[:-1]


# ------------------------------------------- inside the caller's own import

# A finder that NumPy's import asks for each of its modules calls into the
# module at the chosen lookup: its ordinal among NumPy's lookups (0 is the
# package's own), or "extension" for NumPy's C extension. The import is
# either the one that the module's first call runs ("module_call") or the
# caller's own `import numpy`; or the caller's own `import datetime`, which
# the module imports before NumPy, at its C part's lookup. Both inner calls
# are refused at once, and the import runs on to its end. (Inside the
# caller's own import, the package's own lookup comes before the package is
# imported at all, so a call there imports NumPy itself, as an `import
# numpy` there would.)
CALL_FROM_INSIDE_AN_IMPORT = """
    import sys
    import quorvanet

    container = bytes.fromhex(sys.argv[2])
    outer_kind, point = sys.argv[3], sys.argv[4]
    watched = "_datetime" if outer_kind == "import_datetime" else "numpy"
    asked, inner = [], []

    class CallingFinder:
        def find_spec(self, name, path=None, target=None):
            if not name.startswith(watched):
                return None
            asked.append(name)
            at_point = (name.endswith("._multiarray_umath") if point == "extension"
                        else len(asked) - 1 == int(point))
            if at_point and not inner:
                for call in (lambda: quorvanet.decompress_signal(container),
                             lambda: quorvanet.compress_signal([1.0, 2.0])):
                    try:
                        call()
                        inner.append("succeeded")
                    except BaseException as exc:   # recorded, whatever it is
                        inner.append((type(exc).__name__, str(exc)))
            return None

    finder = CallingFinder()
    sys.meta_path.insert(0, finder)
    assert "numpy" not in sys.modules and "datetime" not in sys.modules
    if outer_kind == "module_call":
        assert quorvanet.decompress_signal(container).shape == (300,)
    elif outer_kind == "import_numpy":
        import numpy
    else:
        import datetime
    sys.meta_path.remove(finder)
    for outcome in inner:
        print(outcome)
    assert quorvanet.decompress_signal(container).shape == (300,)
"""

REFUSALS = {
    "module_call": "NumPy's import for this module is still under way on this thread",
    "import_numpy": "numpy's import is still under way on this thread",
    "import_datetime": "datetime's import is still under way on this thread",
}


@pytest.mark.parametrize("outer_kind, point", [
    *[("module_call", p) for p in ["0", "1", "2", "4", "8", "16", "24", "32", "48", "64", "80",
                                   "extension"]],
    *[("import_numpy", p) for p in ["1", "2", "4", "8", "16", "32", "64", "extension"]],
    ("import_datetime", "0"),
])
def test_call_from_inside_an_import_is_refused(outer_kind, point, clean, container):
    inner = run_case(CALL_FROM_INSIDE_AN_IMPORT, clean, container, outer_kind, point)
    refusal = f"Failed to access NumPy array API capsule: ImportError: {REFUSALS[outer_kind]}"
    assert inner == [repr(("InternalFault", refusal))] * 2


# The collector runs often (a low threshold) while the caller's `import
# numpy` runs: a finalizer, or a collector callback, decodes at the first
# collection once NumPy's package is being initialised (until then the
# finalizer leaves a new cycle behind for the next collection). The call is
# refused there, and the import runs on to its end.
COLLECTOR_INSIDE_THE_CALLERS_IMPORT = """
    import gc, sys
    import quorvanet

    container = bytes.fromhex(sys.argv[2])
    inner = []

    def numpy_initialising():
        module = sys.modules.get("numpy")
        return module is not None and bool(getattr(module.__spec__, "_initializing", False))

    def decode():
        try:
            inner.append(quorvanet.decompress_signal(container).shape)
        except BaseException as exc:   # recorded, whatever it is
            inner.append((type(exc).__name__, str(exc)))

    class Sink:
        def __init__(self):
            self.me = self
        def __del__(self):
            if inner:
                return
            if numpy_initialising():
                decode()
            else:
                Sink()

    def callback(phase, info):
        if phase == "start" and not inner and numpy_initialising():
            decode()

    if sys.argv[3] == "finalizer":
        Sink()
    else:
        gc.callbacks.append(callback)
    gc.set_threshold(50)
    import numpy
    gc.set_threshold(700, 10, 10)
    if callback in gc.callbacks:
        gc.callbacks.remove(callback)
    print(inner)
"""


@pytest.mark.parametrize("hook", ["finalizer", "gc_callback"])
def test_collector_hooks_inside_the_callers_own_numpy_import(hook, clean, container):
    (inner,) = run_case(COLLECTOR_INSIDE_THE_CALLERS_IMPORT, clean, container, hook)
    assert inner == repr([("InternalFault", "Failed to access NumPy array API capsule: "
                                             f"ImportError: {REFUSALS['import_numpy']}")])


# ------------------------------------------------ beside another thread

# Thread T runs `import numpy`; at its first import from inside NumPy's
# package, T waits until the main thread has begun its first call (seen
# where that call asks the import system for NumPy), then calls into the
# module itself. The hook is builtins.__import__, which runs without the
# import system's global lock (a finder would hold it and stop every other
# import). The main call waits for T's import to end and then succeeds; T's
# call is refused, since T is inside an import of NumPy. No lock of the
# module's is held across T's import, so nothing waits for itself.
CALL_FROM_AN_IMPORTING_THREAD = """
    import builtins, sys, threading
    import quorvanet

    container = bytes.fromhex(sys.argv[2])
    t_inside, main_began = threading.Event(), threading.Event()
    inner = []
    main = threading.get_ident()
    original_import = builtins.__import__

    def hook(name, *args, **kwargs):
        if threading.get_ident() == main:
            if name.startswith("numpy"):
                main_began.set()
        elif "numpy" in sys.modules and not t_inside.is_set():
            t_inside.set()
            if main_began.wait(30):
                try:
                    inner.append(quorvanet.decompress_signal(container).shape)
                except BaseException as exc:   # recorded, whatever it is
                    inner.append((type(exc).__name__, str(exc)))
            else:
                inner.append("the main call did not begin")
        return original_import(name, *args, **kwargs)

    def import_numpy():
        import numpy

    builtins.__import__ = hook
    importer = threading.Thread(target=import_numpy)
    importer.start()
    assert t_inside.wait(30), "the importing thread did not get inside NumPy's import"
    outer = quorvanet.decompress_signal(container).shape
    importer.join()
    builtins.__import__ = original_import
    assert outer == (300,), outer
    print(inner)
"""


def test_first_call_beside_a_thread_whose_import_calls_the_module(clean, container):
    (inner,) = run_case(CALL_FROM_AN_IMPORTING_THREAD, clean, container, timeout=60)
    assert inner == repr([("InternalFault", "Failed to access NumPy array API capsule: "
                                             f"ImportError: {REFUSALS['import_numpy']}")])


# The first call and a plain `import numpy` on another thread, started
# together; the main thread first spins for argv[3] microseconds, so that
# the runs spread the call's start over the first 92 ms of the import
# (which takes about 80 to 110 ms here). Both succeed.
FIRST_CALL_BESIDE_AN_IMPORT = """
    import sys, threading, time
    import quorvanet

    container = bytes.fromhex(sys.argv[2])
    delay = int(sys.argv[3]) / 1e6
    start = threading.Barrier(2)
    imported = []

    def import_numpy():
        start.wait()
        import numpy
        imported.append(numpy.add(1, 2))

    importer = threading.Thread(target=import_numpy)
    importer.start()
    start.wait()
    until = time.perf_counter() + delay
    while time.perf_counter() < until:
        pass
    outer = quorvanet.decompress_signal(container).shape
    importer.join()
    assert outer == (300,) and imported == [3], (outer, imported)
"""


def test_first_call_races_a_plain_numpy_import(clean, container):
    # The race needs no hook: 24 isolated runs, each of which must pass.
    for run in range(24):
        run_case(FIRST_CALL_BESIDE_AN_IMPORT, clean, container, str(run * 4000), timeout=60)


# -------------------------------------------------- failures as they are

# A finder inside the module's own import of NumPy handles a SystemExit of
# its own and raises an ImportError: `from None` hides the SystemExit, as a
# traceback would, so the call ends with the internal fault; `from exc`
# makes it the cause, which the caller sees as it is.
SUPPRESSED_SYSTEM_EXIT = """
    import sys
    import quorvanet

    container = bytes.fromhex(sys.argv[2])
    suppressed = sys.argv[3] == "from_none"

    class Finder:
        def find_spec(self, name, path=None, target=None):
            if name.endswith("._multiarray_umath"):
                try:
                    raise SystemExit(3)
                except SystemExit as exc:
                    if suppressed:
                        raise ImportError("refused by the finder") from None
                    raise ImportError("refused by the finder") from exc
            return None

    finder = Finder()
    sys.meta_path.insert(0, finder)
    try:
        quorvanet.decompress_signal(container)
    except BaseException as exc:   # recorded, whatever it is
        print(type(exc).__name__)
    sys.meta_path.remove(finder)
"""


@pytest.mark.parametrize("chain, seen", [("from_none", "InternalFault"),
                                         ("from_exc", "SystemExit")])
def test_an_import_failure_is_seen_along_the_chain_a_traceback_prints(chain, seen, clean,
                                                                      container):
    assert run_case(SUPPRESSED_SYSTEM_EXIT, clean, container, chain) == [seen]


# The first call a few frames below the recursion limit: it raises
# RecursionError, as a plain `import numpy` does there, and the next call
# at an ordinary depth makes the table.
NEAR_THE_RECURSION_LIMIT = """
    import sys
    import quorvanet

    container = bytes.fromhex(sys.argv[2])
    plain = sys.argv[3] == "plain_import"

    def at_depth(n):
        if n:
            return at_depth(n - 1)
        try:
            if plain:
                import numpy
            else:
                quorvanet.decompress_signal(container)
            return "succeeded"
        except BaseException as exc:   # recorded, whatever it is
            return type(exc).__name__

    depth = 0
    frame = sys._getframe()
    while frame:
        depth, frame = depth + 1, frame.f_back
    print(at_depth(sys.getrecursionlimit() - depth - 8))
    assert quorvanet.decompress_signal(container).shape == (300,)
"""


@pytest.mark.parametrize("first", ["plain_import", "module_call"])
def test_first_call_near_the_recursion_limit_raises_recursion_error(first, clean, container):
    assert run_case(NEAR_THE_RECURSION_LIMIT, clean, container, first) == ["RecursionError"]


# A finder raises MemoryError where the first use imports datetime, or where
# NumPy's import looks up its extension: the first call raises that
# MemoryError, as a plain import of the same module does, and the next call
# makes the table.
MEMORY_ERROR_FROM_A_HOOK = """
    import sys
    import quorvanet

    container = bytes.fromhex(sys.argv[2])
    where, first = sys.argv[3], sys.argv[4]

    class ExhaustedFinder:
        def find_spec(self, name, path=None, target=None):
            if name.endswith(where):
                raise MemoryError("exhausted")
            return None

    finder = ExhaustedFinder()
    sys.meta_path.insert(0, finder)
    try:
        if first == "module_call":
            quorvanet.decompress_signal(container)
        elif where == "datetime":
            import datetime
        else:
            import numpy
    except BaseException as exc:   # recorded, whatever it is
        print(type(exc).__name__, exc.args)
    sys.meta_path.remove(finder)
    assert quorvanet.decompress_signal(container).shape == (300,)
"""


@pytest.mark.parametrize("first", ["plain_import", "module_call"])
@pytest.mark.parametrize("where", ["datetime", "._multiarray_umath"])
def test_memory_error_from_a_hook_in_the_first_use_stays_memory_error(where, first, clean,
                                                                       container):
    out = run_case(MEMORY_ERROR_FROM_A_HOOK, clean, container, where, first)
    assert out == ["MemoryError ('exhausted',)"]
