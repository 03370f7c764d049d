import subprocess
import sys
import textwrap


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
