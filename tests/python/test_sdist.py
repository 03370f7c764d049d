"""The sdist of a checkout holds its tracked files and the metadata the build
backend writes, and none of the build and test output a checkout gathers."""
import shutil
import subprocess
import sys
import tarfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

# Untracked output of the project's own commands (pip wheel . -w dist,
# python -m build, tests/run.sh, pytest, the fuzz runs, examples/ecg.py).
STRAY_OUTPUT = [
    "dist/numpy-2.4.6-cp311-cp311-manylinux_2_28_x86_64.whl",
    "dist/quorvanet-0.1.0-cp311-cp311-linux_x86_64.whl",
    "dist/quorvanet-0.1.0.tar.gz",
    "wheelhouse/quorvanet-0.1.0-cp311-cp311-linux_x86_64.whl",
    "build/cp311-cp311-linux_x86_64/CMakeCache.txt",
    "build/venv-tests/pyvenv.cfg",
    "build-debug/CMakeCache.txt",
    ".venv/pyvenv.cfg",
    "quorvanet.egg-info/PKG-INFO",
    "quorvanet.cpython-311-x86_64-linux-gnu.so",
    "tests/python/__pycache__/conftest.cpython-311.pyc",
    "tests/python/.hypothesis/examples/0/0",
    ".pytest_cache/v/cache/nodeids",
    "tests/fuzz/artifacts/crash-0",
    "ecg.png",
]


def tracked_files():
    try:
        listed = subprocess.run(["git", "-C", str(ROOT), "ls-files", "-z"],
                                capture_output=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        pytest.skip("not a git checkout")
    names = [name for name in listed.decode().split("\0") if name]
    return {name for name in names if (ROOT / name).is_file()}


def test_sdist_holds_the_tracked_files_and_no_stray_output(tmp_path):
    pytest.importorskip("scikit_build_core.build")
    tracked = tracked_files()
    checkout = tmp_path / "checkout"
    for name in tracked:
        (checkout / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(ROOT / name, checkout / name)
    subprocess.run(["git", "init", "-q", str(checkout)], check=True)
    for name in STRAY_OUTPUT:
        assert name not in tracked
        (checkout / name).parent.mkdir(parents=True, exist_ok=True)
        (checkout / name).write_bytes(b"\0" * 4096)

    out = tmp_path / "out"
    built = subprocess.run(
        [sys.executable, "-c",
         "import sys; from scikit_build_core.build import build_sdist; build_sdist(sys.argv[1])",
         str(out)],
        cwd=checkout, capture_output=True, text=True)
    assert built.returncode == 0, built.stderr
    (sdist,) = out.iterdir()
    with tarfile.open(sdist) as tar:
        names = tar.getnames()

    top = sdist.name.removesuffix(".tar.gz") + "/"
    assert [name for name in names if not name.startswith(top)] == []
    members = {name.removeprefix(top) for name in names}
    expected = tracked | {"PKG-INFO"}
    assert sorted(members - expected) == [], "untracked files in the sdist"
    assert sorted(expected - members) == [], "tracked files missing from the sdist"
