import importlib
import importlib.util
import json
import subprocess
import sys
import textwrap

import pytest

import quorvanet

PUBLIC = ["CompressionOptions", "compress_signal", "decompress_signal"]
STANDARD = {"__name__", "__doc__", "__spec__", "__loader__", "__package__", "__file__"}


def test_contents_all_and_doc():
    assert quorvanet.__all__ == PUBLIC
    assert all(type(name) is str for name in quorvanet.__all__)
    assert quorvanet.__doc__ == ""
    assert set(vars(quorvanet)) == STANDARD | set(PUBLIC) | {"__all__"}


def test_star_import_binds_exactly_the_public_names():
    namespace = {}
    exec("from quorvanet import *", namespace)
    namespace.pop("__builtins__")
    assert sorted(namespace) == PUBLIC
    assert namespace["compress_signal"] is quorvanet.compress_signal


@pytest.mark.parametrize("name", ["compress_signal", "decompress_signal"])
def test_functions_are_bound_to_the_module(name):
    function = getattr(quorvanet, name)
    assert function.__self__ is quorvanet
    assert function.__module__ == quorvanet.__name__ == "quorvanet"
    assert function.__name__ == name
    assert type(function).__name__ == "builtin_function_or_method"


def test_function_docs_and_signatures():
    assert quorvanet.compress_signal.__text_signature__ == "(data, options=None)"
    assert quorvanet.compress_signal.__doc__ == (
        "Compress a 1-D float32 **or** float64 NumPy array into Quorvanet `bytes`.\n\n"
        "float64 input is downcast to float32 before compression (the codec works in\n"
        "f32 internally and always reconstructs f32 on decompress)."
    )
    assert quorvanet.decompress_signal.__text_signature__ == "(data)"
    assert quorvanet.decompress_signal.__doc__ == (
        "Decompress a Quorvanet bytes object into a 1-D float32 NumPy array."
    )


def test_reimport_gives_new_module_with_the_same_class():
    first = sys.modules.pop("quorvanet")
    try:
        second = importlib.import_module("quorvanet")
        assert second is not first
        assert second.CompressionOptions is first.CompressionOptions
        assert second.compress_signal is not first.compress_signal
        assert second.compress_signal.__self__ is second
        assert second.__all__ == PUBLIC
    finally:
        sys.modules["quorvanet"] = first


def _fresh_module():
    import _imp

    spec = importlib.util.find_spec("quorvanet")
    return _imp, _imp.create_dynamic(spec)


def test_exec_extends_an_existing_all_list_or_subclass():
    class Names(list):
        pass

    for existing in (["kept"], Names(["kept"])):
        imp, module = _fresh_module()
        module.__all__ = existing
        imp.exec_dynamic(module)
        assert module.__all__ is existing
        assert existing == ["kept"] + PUBLIC


@pytest.mark.parametrize(
    "value, message",
    [
        (("x",), "'tuple' object is not an instance of 'list'"),
        (None, "'None' is not an instance of 'list'"),
    ],
)
def test_exec_refuses_an_all_that_is_not_a_list(value, message):
    imp, module = _fresh_module()
    module.__all__ = value
    with pytest.raises(TypeError) as info:
        imp.exec_dynamic(module)
    assert info.value.args == (message,)
    assert not hasattr(module, "CompressionOptions")


BLOCK_NUMPY = """
import sys
class BlockNumpy:
    def find_spec(self, name, path=None, target=None):
        if name == "numpy" or name.startswith("numpy."):
            raise ModuleNotFoundError("No module named " + repr(name), name=name)
sys.meta_path.insert(0, BlockNumpy())
"""


def run_without_numpy(body):
    script = BLOCK_NUMPY + textwrap.dedent(body)
    return subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=60
    )


def test_without_numpy_import_works_and_array_calls_fail_with_internal_fault(signal):
    container = quorvanet.compress_signal(signal)
    result = run_without_numpy(
        f"""
        import quorvanet
        assert "numpy" not in sys.modules
        assert quorvanet.__all__ == {PUBLIC!r}

        def fault(call):
            try:
                call()
            except Exception as exc:
                raise AssertionError("an ordinary exception: " + repr(exc))
            except BaseException as exc:
                assert type(exc).__mro__[1] is BaseException, type(exc).__mro__
                assert len(exc.args) == 1
                return exc.args[0]
            raise AssertionError("no exception")

        # Failures before NumPy is needed keep their ordinary exceptions.
        try:
            quorvanet.compress_signal("text", 5)
        except TypeError as exc:
            assert exc.__notes__ == ["while processing 'options'"]
        try:
            quorvanet.decompress_signal(b"QVRN")
        except ValueError as exc:
            assert exc.args == ("Header is invalid",)

        for text in (
            fault(lambda: quorvanet.compress_signal([1.0, 2.0])),
            fault(lambda: quorvanet.decompress_signal({container!r})),
        ):
            assert text.startswith("Failed to access NumPy array API capsule"), text
        print("ok")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"
    assert "Failed to access NumPy array API capsule" in result.stderr


def test_numpy_imported_only_when_needed():
    result = subprocess.run(
        [sys.executable, "-c", "import sys, quorvanet; print('numpy' in sys.modules)"],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "False"


def test_failed_append_to_all_ends_in_the_internal_fault():
    # Only the k-th interpreter allocation fails: one of them is the growth of
    # the new __all__ list. Its MemoryError joins the fault's text rather than
    # going to the unraisable hook.
    pytest.importorskip("_testcapi").set_nomemory
    script = textwrap.dedent("""
        import _imp, importlib.util, json, sys, _testcapi
        import quorvanet  # the class object exists before the scan
        spec = importlib.util.find_spec("quorvanet")
        hooked = []
        sys.unraisablehook = lambda report: hooked.append(report.exc_type.__name__)
        for k in range(40):
            module = _imp.create_dynamic(spec)
            hooked.clear()
            _testcapi.set_nomemory(k, k + 1)
            try:
                _imp.exec_dynamic(module)
            except BaseException as exc:
                if type(exc).__mro__[1] is BaseException:
                    print(json.dumps([exc.args, hooked]))
                    break
            finally:
                _testcapi.remove_mem_hooks()
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    (text,), hooked = json.loads(result.stdout)
    assert text.startswith("could not append __name__ to __all__: MemoryError")
    assert hooked == []


def test_failing_allocations_while_the_class_is_made_raise_memory_error():
    # A fresh interpreter, so that the class object is made during the scan:
    # each pass fails the k-th allocation of the exec step, and a class
    # creation that fails without setting an exception (an interpreter fault
    # under exhausted memory) must still end in MemoryError, never in
    # "SystemError: ... failed without setting an exception".
    pytest.importorskip("_testcapi").set_nomemory
    script = textwrap.dedent("""
        import _imp, importlib.util, json, _testcapi
        spec = importlib.util.find_spec("quorvanet")
        outcomes = set()
        for k in range(60):
            module = _imp.create_dynamic(spec)
            _testcapi.set_nomemory(k, k + 1)
            try:
                _imp.exec_dynamic(module)
                outcomes.add("ok")
            except BaseException as exc:
                outcomes.add(type(exc).__name__)
            finally:
                _testcapi.remove_mem_hooks()
        print(json.dumps(sorted(outcomes)))
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    outcomes = json.loads(result.stdout)
    assert "SystemError" not in outcomes
    assert "MemoryError" in outcomes and "ok" in outcomes
