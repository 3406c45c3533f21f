#!/usr/bin/env bash
# Builds and runs the whole test suite twice: a plain build in build/ and a
# sanitizer build in build-asan/. Fails when either build or run fails.
set -uo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh || exit 1
jobs=$(nproc)
failed=()

# build_and_test DIR CMAKE-ARGS...
build_and_test() {
    local dir=$1
    shift
    echo "=== $dir: configure and build"
    if ! cmake -S . -B "$dir" "$@" || ! cmake --build "$dir" -j"$jobs"; then
        failed+=("$dir (build)")
        return
    fi
    echo "=== $dir: ctest"
    (cd "$dir" && timeout 3600 ctest -j"$jobs" --output-on-failure --timeout 300) || failed+=("$dir (tests)")
}

build_and_test build

# Sanitizer reports exit with codes zarvel never uses (it exits 0 or 1).
export ASAN_OPTIONS=exitcode=86:halt_on_error=1:detect_leaks=0:allocator_may_return_null=1
export UBSAN_OPTIONS=exitcode=87:halt_on_error=1:print_stacktrace=1
build_and_test build-asan -DZARVEL_SANITIZE=ON

if [ ${#failed[@]} -ne 0 ]; then
    echo "=== FAILED: ${failed[*]}" >&2
    exit 1
fi
echo "=== all tests passed (plain and sanitizer builds)"
