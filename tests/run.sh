#!/usr/bin/env bash
# Builds and runs every test: the C++ codec suite (GoogleTest) and the Python
# module suite (pytest), then prints one line that totals both
# ("total: N passed, N failed, N skipped").
#
# What it installs, and says so while installing: the build tools, GoogleTest,
# zlib and libdeflate headers through apt-get when missing (Debian); the
# Python test packages and the module itself through pip, into a virtual
# environment of its own, build/venv-tests. The caller's interpreter is never
# installed into. PYTHON selects the interpreter that makes that environment
# (default: python3, 3.11 or newer). QUORVANET_WERROR=ON turns warnings into
# errors in both builds.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
PYTHON=${PYTHON:-python3}
venv=$root/build/venv-tests
reports=$root/build/test-reports

missing=()
for pkg in g++ libgtest-dev zlib1g-dev libdeflate-dev; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
# Debian's own interpreter makes virtual environments only with python3-venv.
python_path=$(command -v "$PYTHON" || true)
if [ -z "$python_path" ] && [ "$PYTHON" = python3 ]; then
    missing+=(python3 python3-venv)
elif [ "$python_path" = /usr/bin/python3 ] && ! dpkg -s python3-venv >/dev/null 2>&1; then
    missing+=(python3-venv)
fi
if ((${#missing[@]})); then
    echo "== Installing with apt-get: ${missing[*]}"
    sudo=""
    [ "$(id -u)" = 0 ] || sudo=sudo
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}" || exit 1
fi
rm -rf "$reports"
mkdir -p "$reports"

echo "== C++ codec tests (GoogleTest: failures in full, then its summary)"
cpp_rc=0
werror=${QUORVANET_WERROR:-OFF}
# CMake's own output is shown only for its errors (on stderr) and the line
# that names the DEFLATE writer; the compiler's only for warnings and errors.
cmake -S . -B build/tests -DCMAKE_BUILD_TYPE=Release -DQUORVANET_BUILD_TESTS=ON -DQUORVANET_BUILD_PYTHON=OFF \
    -DQUORVANET_WERROR="$werror" | grep "DEFLATE writer" || cpp_rc=$?
if [ "$cpp_rc" = 0 ] && cmake --build build/tests -j"$(nproc)" >"$reports/cpp-build.log" 2>&1; then
    grep -A4 "warning:" "$reports/cpp-build.log"
    build/tests/quorvanet_tests --gtest_brief=1 --gtest_output="xml:$reports/cpp.xml" || cpp_rc=$?
    build/tests/quorvanet_alloc_tests --gtest_brief=1 --gtest_output="xml:$reports/cpp-alloc.xml" || cpp_rc=$?
else
    cat "$reports/cpp-build.log" 2>/dev/null
    echo "C++ build failed"
    cpp_rc=1
fi

echo "== Python module tests"
py_rc=0
if [ ! -x "$venv/bin/python" ]; then
    echo "== Creating the virtual environment build/venv-tests ($("$PYTHON" --version 2>&1))"
    "$PYTHON" -m venv "$venv" || exit 1
fi
# scikit-build-core: test_sdist.py builds an sdist with it.
echo "== Installing into build/venv-tests with pip: numpy, pytest, hypothesis, scikit-build-core"
"$venv/bin/python" -m pip install -q --disable-pip-version-check numpy pytest hypothesis scikit-build-core || exit 1
echo "== Building quorvanet (CMake through scikit-build-core) and installing it into build/venv-tests"
"$venv/bin/python" -m pip install -q --disable-pip-version-check --force-reinstall --no-deps \
    -C cmake.define.QUORVANET_WERROR="$werror" . || exit 1
(cd tests/python && "$venv/bin/python" -m pytest -q -p no:cacheprovider --junitxml="$reports/python.xml" .) || py_rc=$?
# 5: no tests collected.
if [ "$py_rc" = 5 ]; then py_rc=0; fi

# One line for both suites, from the runners' XML reports.
"$venv/bin/python" - "$reports/cpp.xml" "$reports/cpp-alloc.xml" "$reports/python.xml" <<'EOF'
import sys
import xml.etree.ElementTree as ET

passed = failed = skipped = 0
for path in sys.argv[1:]:
    try:
        root = ET.parse(path).getroot()
    except (OSError, ET.ParseError):
        failed += 1  # the suite did not run to its report
        continue
    for suite in root.iter("testsuite"):
        tests = int(suite.get("tests", 0))
        bad = int(suite.get("failures", 0)) + int(suite.get("errors", 0))
        skip = int(suite.get("skipped", 0)) + int(suite.get("disabled", 0))
        failed += bad
        skipped += skip
        passed += tests - bad - skip
print(f"total: {passed} passed, {failed} failed, {skipped} skipped")
EOF
[ "$cpp_rc" = 0 ] && [ "$py_rc" = 0 ]
