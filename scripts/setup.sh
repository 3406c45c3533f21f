#!/usr/bin/env bash
# Installs the Debian packages that building zarvel and running its tests
# need. A machine that has them all is left alone. As root the missing ones
# are installed with apt-get; otherwise the command to run is printed.
set -euo pipefail

packages=(
    cmake g++ make libgtest-dev   # build and unit tests
    iproute2                      # ip netns, veth links
    nftables                      # loss injection in test namespaces
    openbsd-inetd                 # inetd-launched server tests
    traceroute                    # traceroute mode tests
    util-linux                    # unshare (private /etc/services)
    procps                        # ps for looking at test processes
)

installed() {
    [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]
}

missing=()
for p in "${packages[@]}"; do
    installed "$p" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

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
