#!/usr/bin/env bash
# Runs every fuzz target for SECONDS seconds (default 60) on a working copy of
# its seed corpus, with the sanitizers of the fuzz build, a 64 MiB limit on any
# single allocation and a 10 s limit per input. Fails on the first crash,
# leak, sanitizer report, allocation beyond the limit or hang; the input that
# caused it is left in WORK/<target>/ (crash-*, leak-*, oom-*, timeout-*).
#
#   tests/fuzz/run.sh <fuzz build dir> [seconds] [work dir]
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
work=${3:-$build/fuzz-work}

for target in arans_decode cmodel_decode decompress_container compress_roundtrip; do
    dir="$work/$target"
    mkdir -p "$dir/corpus"
    cp -n "$here/corpus/$target/"* "$dir/corpus/" 2>/dev/null || true
    echo "--- fuzz_$target for ${seconds}s"
    rc=0
    (cd "$dir" && "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" \
        -malloc_limit_mb=64 -rss_limit_mb=2048 -timeout=10 -max_len=4096 \
        -print_final_stats=1 corpus >log 2>&1) || rc=$?
    grep -E '^#[0-9]+ +DONE|^stat::number_of_executed_units|cov:' "$dir/log" | tail -n 3 || true
    if [ "$rc" != 0 ]; then
        tail -n 60 "$dir/log"
        echo "fuzz_$target failed (exit $rc); see $dir"
        exit 1
    fi
done
