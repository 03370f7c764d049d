"""Interpreter exit while daemon threads are inside a call.

At exit the interpreter ends every daemon thread that asks for the
interpreter lock back, by unwinding the thread's frames. A call is exposed
wherever it lets the lock go or runs Python code that can: NumPy's first
import, conversion hooks, finalizers that an allocation starts, and the wait
for a process-wide object that another thread is making. Each case starts
such calls on daemon threads, then lets the main thread finish while a
finalizer keeps the exit running, and the process must exit 0: a crash shows
as a signal return code, a hang as a timeout. Whether a thread is caught at
the exposed spot or a little later varies from run to run; the exit code may
not, so each case runs three times at once.
"""
import subprocess
import sys
import textwrap

import pytest

# Runs the daemon threads, then exits while finalizers sleep: a sleep lets
# the lock go, so every daemon thread that wakes meanwhile is ended. Two
# finalizers keep the exit running, one run by the exit's collection of a
# cycle and one by its clearing of sys.modules, since the collection does
# not run while a daemon thread is inside one.
EXIT_WHILE_INSIDE = """
    import gc, sys, threading, time
    import quorvanet

    def daemon(target, *args):
        threading.Thread(target=target, args=args, daemon=True).start()

    {body}

    class Holder:
        def __del__(self, time=time):
            time.sleep(0.5)

    holder = Holder()
    holder.cycle = holder
    del holder
    sys.modules["exit keeper"] = Holder()
"""

CASES = {
    # The first call imports NumPy, which lets the lock go many times.
    "first_call_imports_numpy": """
        daemon(quorvanet.compress_signal, [1.0])
    """,
    # The constructor's integer conversion sleeps.
    "index_hook": """
        class Slow:
            def __index__(self):
                time.sleep(0.3)
                return 11
        daemon(lambda: quorvanet.CompressionOptions(scale=Slow()))
        time.sleep(0.05)
    """,
    # Four threads compress over and over with a multiplier whose float
    # conversion sleeps.
    "float_hook_four_threads": """
        import numpy as np
        data = np.sin(np.arange(1000, dtype=np.float32))
        class Slow:
            def __float__(self):
                time.sleep(0.2)
                return 3.0
        def work():
            while True:
                options = quorvanet.CompressionOptions(quant_multiplier=Slow())
                quorvanet.compress_signal(data, options)
        for _ in range(4):
            daemon(work)
        time.sleep(0.1)
    """,
    # Formatting the refusal of an unknown keyword calls the name's __str__.
    "str_hook": """
        class Name(str):
            def __str__(self):
                time.sleep(0.3)
                return "bogus"
        def work():
            try:
                quorvanet.CompressionOptions(**{Name("bogus"): 1})
            except TypeError:
                pass
        daemon(work)
        time.sleep(0.05)
    """,
    # A failed call allocates its exception and the note's list; with the
    # collector's threshold at 1 those allocations collect a cycle whose
    # finalizer sleeps while the call is under way; each finalizer leaves a
    # new cycle behind for the next collection.
    "finalizer_run_by_an_allocation": """
        import numpy as np
        data = np.sin(np.arange(100, dtype=np.float32))
        inside = [False]
        class Sleeper:
            def __init__(self):
                self.cycle = self
            def __del__(self):
                Sleeper()
                if inside[0]:
                    time.sleep(0.2)
        def work():
            Sleeper()
            gc.set_threshold(1, 1, 1)
            while True:
                inside[0] = True
                try:
                    quorvanet.compress_signal(data, 1)
                except TypeError:
                    pass
                inside[0] = False
        daemon(work)
        time.sleep(0.1)
    """,
    # One thread makes the NumPy table, and the make sleeps (NumPy is
    # imported already; a thread's second request for NumPy's extension is
    # the make's own); two more wait for the make without the lock, and
    # take the lock back once the maker is ended.
    "first_use_wait": """
        import builtins
        import numpy
        original_import = builtins.__import__
        requests = {}
        def slow_make(name, *args, **kwargs):
            if name.endswith("._multiarray_umath"):
                me = threading.get_ident()
                requests[me] = requests.get(me, 0) + 1
                if requests[me] == 2:
                    time.sleep(0.4)
            return original_import(name, *args, **kwargs)
        builtins.__import__ = slow_make
        daemon(quorvanet.compress_signal, [1.0])
        time.sleep(0.05)
        daemon(quorvanet.compress_signal, [1.0])
        daemon(quorvanet.compress_signal, [2.0])
        time.sleep(0.05)
    """,
}


@pytest.mark.parametrize("body", CASES.values(), ids=CASES.keys())
def test_exit_with_daemon_threads_inside_a_call(body):
    script = textwrap.dedent(EXIT_WHILE_INSIDE).replace("{body}", textwrap.dedent(body).strip())
    runs = [subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True) for _ in range(3)]
    for run in runs:
        try:
            _, stderr = run.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            for other in runs:
                other.kill()
            pytest.fail("hung for 60 s")
        assert run.returncode == 0, (run.returncode, stderr[-3000:])
        assert "Fatal" not in stderr and "FATAL" not in stderr, stderr[-3000:]
