#!/usr/bin/env bash
# make bench: builds zarvel and the raw loop in a Release build of their own,
# installs the peer tools iperf3 and iperf when run as root (they are
# benchmark peers only, never needed by the tests), and runs the benchmark.
# Arguments go to bench/bench.py (--runs N, --seconds S, --cores A,B, ...).
set -euo pipefail
cd "$(dirname "$0")/.."

installed() {
    [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]
}

missing=()
for p in iperf3 iperf; do
    installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -eq 0 ]; then
        export DEBIAN_FRONTEND=noninteractive
        apt-get install -y -q "${missing[@]}" >/dev/null 2>&1 ||
            { apt-get update -q >/dev/null 2>&1 && apt-get install -y -q "${missing[@]}" >/dev/null 2>&1; } ||
            echo "bench: could not install ${missing[*]}; their rows are left out" >&2
    else
        echo "bench: ${missing[*]} not installed (as root: apt-get install ${missing[*]}); their rows are left out" >&2
    fi
fi

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DZARVEL_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target zarvel zarvel_rawloop >/dev/null
exec python3 bench/bench.py --zarvel build-bench/zarvel --rawloop build-bench/zarvel_rawloop "$@"
