#!/usr/bin/env bash
# Builds zarvel and runs its main job on loopback: a one-shot server on two
# free ports, then a 3-second client test against it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh run
cmake -S . -B build >/dev/null
cmake --build build --target zarvel -j"$(nproc)"
zarvel=build/zarvel

# Lines of /proc/net/{tcp,udp}[6] whose local port (field 2) is $1; for TCP
# listeners only (state 0A) with $2 = listen.
sockets_on() {
    local hex files
    hex=$(printf ':%04X' "$1")
    files="/proc/net/tcp /proc/net/tcp6 /proc/net/udp /proc/net/udp6"
    [ "${2:-}" = listen ] && files="/proc/net/tcp /proc/net/tcp6"
    # shellcheck disable=SC2086
    cat $files 2>/dev/null |
        awk -v p="$hex" -v l="${2:-}" 'NR > 1 && substr($2, length($2) - 4) == p && (l == "" || $4 == "0A")'
}

port=
for _ in $(seq 100); do
    candidate=$((20000 + RANDOM % 12000))
    if [ -z "$(sockets_on "$candidate")" ] && [ -z "$(sockets_on $((candidate + 1)))" ]; then
        port=$candidate
        break
    fi
done
[ -n "$port" ] || { echo "run: no free port pair found" >&2; exit 1; }

# The server puts itself in the background (its first process exits at
# once); the listening process is found later through its socket.
server=
stop_server() {
    if [ -n "$server" ] && kill -0 "$server" 2>/dev/null; then
        kill "$server" 2>/dev/null || true
    fi
}
trap stop_server EXIT
"$zarvel" -1 -P"$port" -p$((port + 1)) </dev/null

# Wait (at most 5 s) for the listener by reading /proc/net: a probing
# connect would be taken as the one client.
for _ in $(seq 100); do
    [ -n "$(sockets_on "$port" listen)" ] && break
    sleep 0.05
done
listener=$(sockets_on "$port" listen | head -n 1)
if [ -z "$listener" ]; then
    echo "run: no server is listening on port $port" >&2
    exit 1
fi
inode=$(echo "$listener" | awk '{ print $10 }')
server=$({ find /proc/[0-9]*/fd -lname "socket:\[$inode\]" 2>/dev/null || true; } | head -n 1 | cut -d/ -f3)

echo "run: $zarvel -P$port -p$((port + 1)) -T 3 127.0.0.1"
status=0
timeout 30 "$zarvel" -P"$port" -p$((port + 1)) -T 3 127.0.0.1 || status=$?

# The one-shot server ends after its client; give it a moment.
for _ in $(seq 50); do
    [ -n "$server" ] && kill -0 "$server" 2>/dev/null || break
    sleep 0.1
done
exit "$status"
