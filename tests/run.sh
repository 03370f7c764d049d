#!/usr/bin/env bash
# Builds and runs every test: the C++ codec suite (GoogleTest) and the Python
# module suite (pytest). Installs what the tests need when it is missing:
# GoogleTest, zlib, libdeflate and CMake through apt-get, the Python test packages through
# pip. PYTHON selects the interpreter (default: python3).
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}

missing=()
for pkg in g++ libgtest-dev zlib1g-dev libdeflate-dev; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
if ((${#missing[@]})); then
    sudo=""
    [ "$(id -u)" = 0 ] || sudo=sudo
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"
fi

echo "== C++ codec tests"
cmake -S . -B build/tests -DCMAKE_BUILD_TYPE=Release \
    -DQUORVANET_BUILD_TESTS=ON -DQUORVANET_BUILD_PYTHON=OFF >/dev/null
cmake --build build/tests -j"$(nproc)"
build/tests/quorvanet_tests

echo "== Python module tests ($($PYTHON --version))"
$PYTHON -m pip install -q ".[test]"
rc=0
(cd tests/python && $PYTHON -m pytest -q -p no:cacheprovider .) || rc=$?
# 5: no tests collected.
if [ "$rc" = 5 ]; then rc=0; fi
exit "$rc"
