#!/usr/bin/env bash
# One constant style (README, "Source layout"): a file's own constants are
# snake_case like every other name; UPPER_CASE is for the limits and flags
# that headers share. Fails on a kCamel constant anywhere in the sources,
# tests, fuzz targets and benchmarks, and on an UPPER_CASE constant declared
# in a .cpp file.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2

files=$(find src tests fuzz bench \( -name '*.cpp' -o -name '*.h' \) 2>/dev/null | sort)
bad=0
# shellcheck disable=SC2086
if grep -nE '\b(constexpr|const)\b[^;=()]*\bk[A-Z][A-Za-z0-9]*[[:space:]]*(=|\[|\(|\{)' $files; then
    echo "^ kCamel constants: name them in snake_case"
    bad=1
fi
cpp=$(echo "$files" | grep '\.cpp$')
# shellcheck disable=SC2086
if grep -nE '^[[:space:]]*(static[[:space:]]+|inline[[:space:]]+)*(constexpr|const)\b[^;=()]*\b[A-Z][A-Z0-9_]*[A-Z][A-Z0-9_]*[[:space:]]*(=|\[|\{)' $cpp; then
    echo "^ UPPER_CASE constants in a .cpp file: a file's own constants are snake_case"
    bad=1
fi
if [ "$bad" -ne 0 ]; then
    echo "constant names check failed"
    exit 1
fi
echo "constant names check passed"
