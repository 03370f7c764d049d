#!/usr/bin/env bash
# Runs the atheris target over the module's Python surface
# (fuzz_python_surface.py) for SECONDS seconds with PYTHON, a virtual
# environment's interpreter that has numpy and atheris installed.
#
# With clang and atheris's sanitizer runtime (asan_with_fuzzer.so, shipped
# in atheris's wheels), the extension is built once more under
# build/fuzz-python-<version> with AddressSanitizer, UndefinedBehaviorSanitizer
# and sanitizer coverage, and the interpreter runs with that runtime
# preloaded, so that the extension's reads and writes are checked and its
# branches guide the fuzzer. Otherwise the installed module is fuzzed plainly.
# Fails on the first escaping exception, sanitizer report or hang; the input
# is left in WORK (crash-*, timeout-*).
#
#   tests/fuzz/run_python.sh <python> [seconds] [work dir]
set -euo pipefail
python=$1
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
tag=$("$python" -c 'import sys; print(f"{sys.version_info[0]}{sys.version_info[1]}")')
work=${3:-$root/build/fuzz-python-work-$tag}
mkdir -p "$work/corpus"
work=$(cd "$work" && pwd)

runtime="$("$python" -c 'import atheris; print(atheris.path())')/asan_with_fuzzer.so"
clang=""
for c in clang++-19 clang++-18 clang++; do
    if command -v "$c" >/dev/null 2>&1; then clang=$(command -v "$c"); break; fi
done

env_vars=()
if [ -n "$clang" ] && [ -f "$runtime" ]; then
    build="$root/build/fuzz-python-$tag"
    # vptr and function checks need runtime parts that atheris's runtime
    # lacks; every other check of both sanitizers stays on.
    flags="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize=vptr,function"
    flags+=" -fno-sanitize-recover=all -fno-omit-frame-pointer"
    CXX="$clang" cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DQUORVANET_BUILD_TESTS=OFF -DQUORVANET_BUILD_PYTHON=ON \
        -DPython_EXECUTABLE="$python" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
    cmake --build "$build" -j3 >/dev/null
    env_vars=(LD_PRELOAD="$runtime" PYTHONPATH="$build"
              ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1
              UBSAN_OPTIONS=print_stacktrace=1)
    echo "--- fuzz_python_surface (ASan + UBSan build) for ${seconds}s"
else
    echo "--- fuzz_python_surface (installed module, no sanitizers) for ${seconds}s"
fi

rc=0
(cd "$work" && env "${env_vars[@]}" "$python" "$here/fuzz_python_surface.py" \
    -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 \
    corpus >log 2>&1) || rc=$?
grep -E '^#[0-9]+ +(INITED|DONE)|^stat::number_of_executed_units' "$work/log" | tail -n 3 || true
if [ "$rc" != 0 ]; then
    grep -v '^INFO: Instrumenting' "$work/log" | tail -n 60
    echo "fuzz_python_surface failed (exit $rc); see $work"
    exit 1
fi
