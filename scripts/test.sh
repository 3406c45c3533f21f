#!/usr/bin/env bash
# Builds and runs the whole test suite twice: a plain build in build/ and a
# sanitizer build in build-asan/, both with warnings as errors. Then builds
# the program alone in a fresh Release configuration in build-release/, so
# warnings that only the optimiser finds show up here first. Fails when any
# build or run fails.
set -uo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh test || exit 1
jobs=$(nproc)
failed=()

# build_only DIR CMAKE-ARGS...: configure and build with warnings as errors.
build_only() {
    local dir=$1
    shift
    echo "=== $dir: configure and build"
    local start=$SECONDS
    if ! cmake -S . -B "$dir" -DZARVEL_WERROR=ON -DZARVEL_TESTS=ON "$@" || ! cmake --build "$dir" -j"$jobs"; then
        failed+=("$dir (build)")
        return 1
    fi
    echo "=== $dir: built in $((SECONDS - start)) s"
}

# build_and_test DIR CMAKE-ARGS...
build_and_test() {
    local dir=$1
    shift
    build_only "$dir" "$@" || return
    echo "=== $dir: ctest"
    local start=$SECONDS
    # Four tests a core, at most 16 at once (never fewer than the cores):
    # most end-to-end tests wait on sockets and timers, and a spinning rate
    # limit or an unlimited transfer takes what the cores have left, so more
    # tests at once keep the cores busy without holding each other up.
    # RUN_SERIAL tests still run alone. On two cores the parallel tests took
    # 117 s at -j8 against 200 s at -j4 (plain build; sanitizer build 126 s
    # against 216 s).
    local tests=$((jobs * 4))
    [ "$tests" -gt 16 ] && tests=16
    [ "$tests" -lt "$jobs" ] && tests=$jobs
    (cd "$dir" && timeout 3600 ctest -j"$tests" --output-on-failure --timeout 300) || failed+=("$dir (tests)")
    echo "=== $dir: ctest took $((SECONDS - start)) s"
}

build_and_test build

# Sanitizer reports exit with codes zarvel never uses (it exits 0 or 1).
export ASAN_OPTIONS=exitcode=86:halt_on_error=1:detect_leaks=0:allocator_may_return_null=1
export UBSAN_OPTIONS=exitcode=87:halt_on_error=1:print_stacktrace=1
build_and_test build-asan -DZARVEL_SANITIZE=ON

rm -rf build-release
build_only build-release -DCMAKE_BUILD_TYPE=Release -DZARVEL_TESTS=OFF

if [ ${#failed[@]} -ne 0 ]; then
    echo "=== FAILED: ${failed[*]}" >&2
    exit 1
fi
echo "=== all tests passed (plain and sanitizer builds); Release build clean"
