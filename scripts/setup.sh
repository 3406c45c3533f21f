#!/usr/bin/env bash
# Installs the Debian packages that building zarvel and running its tests
# need. A machine that has them all is left alone. As root the missing ones
# are installed with apt-get; otherwise the command to run is printed.
# Then it unpacks xinetd into .deps/ for the launcher tests.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
    cmake g++ make libgtest-dev   # build and unit tests
    iproute2                      # ip netns, veth links
    nftables                      # loss injection in test namespaces
    openbsd-inetd                 # inetd-launched server tests
    traceroute                    # traceroute mode tests
    util-linux                    # unshare (private /etc/services)
    procps                        # ps for looking at test processes
    python3                       # the benchmark harness (its smoke test)
    mandoc man-db                 # man page lint and rendering
    gnuplot-nox                   # zarvel-plot
    systemd                       # systemd-socket-activate (launcher tests)
    libwrap0 libtirpc3 libnsl2    # libraries of the private xinetd
)

installed() {
    [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]
}

missing=()
for p in "${packages[@]}"; do
    installed "$p" || missing+=("$p")
done

# xinetd conflicts with openbsd-inetd as a package (both provide
# inet-superserver), so the launcher test runs a private copy: the package
# file is downloaded and unpacked into .deps/xinetd, never installed. Without
# it that one test is skipped.
fetch_xinetd() {
    local dir=.deps/xinetd
    [ -x "$dir/usr/sbin/xinetd" ] && return 0
    mkdir -p .deps/download
    rm -f .deps/download/xinetd_*.deb
    if ! (cd .deps/download && apt-get download -q xinetd >/dev/null 2>&1); then
        if [ "$(id -u)" -eq 0 ]; then
            apt-get update -q >/dev/null 2>&1 || true
            (cd .deps/download && apt-get download -q xinetd >/dev/null 2>&1) || true
        fi
    fi
    local deb
    deb=$(ls .deps/download/xinetd_*.deb 2>/dev/null | head -n 1 || true)
    if [ -z "$deb" ] || ! dpkg-deb -x "$deb" "$dir"; then
        echo "setup: could not fetch xinetd; its launcher test will be skipped" >&2
        return 0
    fi
    echo "setup: xinetd unpacked into $dir"
}

if [ ${#missing[@]} -eq 0 ]; then
    fetch_xinetd
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages: ${missing[*]}" >&2
    echo "setup: install them with:" >&2
    echo "    sudo apt-get install -y ${missing[*]}" >&2
    exit 1
fi

# Keep package scripts from starting services (a system inetd could answer
# on ports the tests use); the tests start their own inetd when they need one.
policy=/usr/sbin/policy-rc.d
made_policy=0
if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    made_policy=1
fi
cleanup() { [ "$made_policy" -eq 1 ] && rm -f "$policy"; return 0; }
trap cleanup EXIT

export DEBIAN_FRONTEND=noninteractive
echo "setup: installing ${missing[*]}"
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
fetch_xinetd
