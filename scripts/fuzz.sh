#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz/ (apart from the g++ builds) and
# runs each for FUZZ_SECONDS (default 60) on a working copy of its seed
# corpus in fuzz/corpus/NAME. FUZZ_TARGETS="a b" runs only those targets,
# FUZZ_JOBS the build's parallelism. Prints each target's executions; an
# input that fails is saved as build-fuzz/findings/NAME-crash-* and the
# script fails.
set -uo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
cxx=${FUZZ_CXX:-}
if [ -z "$cxx" ]; then
    for c in clang++-14 clang++; do
        if command -v "$c" > /dev/null; then cxx=$c; break; fi
    done
fi
if [ -z "$cxx" ]; then
    echo "fuzz: clang++ not found (Debian: apt-get install clang-14 libclang-rt-14-dev)" >&2
    exit 1
fi

dir=build-fuzz
mkdir -p "$dir"
cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER="$cxx" -DZARVEL_FUZZ=ON -DZARVEL_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo > "$dir/configure.log" 2>&1 ||
    { cat "$dir/configure.log" >&2; exit 1; }
cmake --build "$dir" -j"${FUZZ_JOBS:-$(nproc)}" || exit 1

targets=${FUZZ_TARGETS:-$(ls fuzz/*_fuzz.cpp | sed 's|fuzz/||; s|_fuzz\.cpp$||')}
mkdir -p "$dir/findings"
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
failed=()
for t in $targets; do
    work="$dir/corpus/$t"
    mkdir -p "$work"
    log="$dir/$t.log"
    echo "=== $t: $seconds s"
    "$dir/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
        -artifact_prefix="$dir/findings/$t-" "$work" "fuzz/corpus/$t" > "$log" 2>&1
    rc=$?
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "$t: ${execs:-?} executions, corpus $(ls "$work" | wc -l) inputs, exit $rc"
    if [ $rc -ne 0 ]; then
        tail -40 "$log" >&2
        failed+=("$t")
    fi
done
if [ ${#failed[@]} -ne 0 ]; then
    echo "=== fuzz findings in: ${failed[*]} (see $dir/findings)" >&2
    exit 1
fi
