import subprocess
import sys
import textwrap
import threading


def test_first_use_from_many_threads_at_once():
    # A fresh interpreter, so that the NumPy API table, the owner class and
    # the interned names are all made while eight threads race for them.
    script = textwrap.dedent("""
        import sys, threading
        import numpy as np
        import quorvanet

        sys.setswitchinterval(1e-6)
        data = np.sin(np.arange(500, dtype=np.float32))
        barrier = threading.Barrier(8)
        results, errors = [], []

        def work():
            try:
                barrier.wait()
                for _ in range(20):
                    container = quorvanet.compress_signal(data)
                    results.append(quorvanet.decompress_signal(container).shape)
                    try:
                        quorvanet.compress_signal(data, 1)
                    except TypeError as exc:
                        assert exc.__notes__ == ["while processing 'options'"]
            except BaseException as exc:
                errors.append(exc)

        threads = [threading.Thread(target=work) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert not errors, errors
        assert results == [(500,)] * 160
        print("ok")
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_threads_waiting_for_a_failed_make_make_the_table_themselves():
    # The first call's make of the NumPy table (a thread's second request
    # for NumPy's extension is the make's own) blocks until four more calls
    # have started, then fails; those calls wait for the make, and one of
    # them makes the table. Whether they reach the wait before the make
    # fails or after, every one of them must succeed.
    script = textwrap.dedent("""
        import builtins, threading, time
        import numpy as np
        import quorvanet

        data = np.sin(np.arange(500, dtype=np.float32))
        original_import = builtins.__import__
        requests, failed = {}, []
        inside, others_started = threading.Event(), threading.Event()

        def failing_make(name, *args, **kwargs):
            if name.endswith("._multiarray_umath"):
                me = threading.get_ident()
                requests[me] = requests.get(me, 0) + 1
                if requests[me] == 2 and not failed:
                    failed.append(me)
                    inside.set()
                    others_started.wait(30)
                    raise ImportError("refused once")
            return original_import(name, *args, **kwargs)

        results = {}
        def call(key):
            try:
                results[key] = quorvanet.compress_signal(data)
            except BaseException as exc:
                results[key] = exc

        builtins.__import__ = failing_make
        first = threading.Thread(target=call, args=("first",))
        first.start()
        assert inside.wait(30)
        others = [threading.Thread(target=call, args=(i,)) for i in range(4)]
        for thread in others:
            thread.start()
        time.sleep(0.2)   # time to reach the wait; the outcome is the same without
        others_started.set()
        for thread in [first, *others]:
            thread.join()
        builtins.__import__ = original_import
        failure = results.pop("first")
        assert type(failure).__name__ == "InternalFault", repr(failure)
        assert str(failure) == ("Failed to access NumPy array API capsule: "
                                "ImportError: refused once"), str(failure)
        clean = quorvanet.compress_signal(data)
        assert sorted(results) == [0, 1, 2, 3], results
        assert all(result == clean for result in results.values()), results
        print("ok")
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_calls_from_eight_threads_match_sequential_calls():
    # Every thread runs the same mix of compressions (float32 and float64,
    # every method and coder), decompressions and failing calls, each thread
    # starting at another point of the list, while the interpreter switches
    # threads as often as it can. Each result is compared byte for byte with
    # the one a plain sequential run gave.
    import numpy as np
    from quorvanet import CompressionOptions, compress_signal, decompress_signal
    from conftest import real_looking_signal

    jobs = []
    for i, method in enumerate(["cdf53", "cdf97", "db4", "sym4"]):
        for coder in ["deflate", "arans", "cmodel"]:
            signal = real_looking_signal(700 + 97 * i, seed=i)
            options = CompressionOptions(method=method, coder=coder, scale=6 + 2 * i)
            container = compress_signal(signal, options)
            jobs.append(lambda s=signal, o=options: compress_signal(s, o))
            jobs.append(lambda s=signal.astype(np.float64), o=options: compress_signal(s, o))
            jobs.append(lambda c=container: decompress_signal(c).tobytes())
            jobs.append(lambda c=container: decompress_signal(c[:-3]).tobytes())
    jobs.append(lambda: compress_signal(np.zeros(0, dtype=np.float32)))

    def outcome(job):
        try:
            return job()
        except ValueError as exc:
            return ("ValueError", exc.args)

    expected = [outcome(job) for job in jobs]
    assert any(isinstance(e, tuple) for e in expected)

    switch = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        barrier = threading.Barrier(8)
        mismatches, errors = [], []

        def work(shift):
            try:
                barrier.wait()
                for _ in range(3):
                    for k in range(len(jobs)):
                        index = (k + shift * 7) % len(jobs)
                        if outcome(jobs[index]) != expected[index]:
                            mismatches.append(index)
            except BaseException as exc:
                errors.append(exc)

        threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(switch)
    assert not errors, errors
    assert mismatches == []
