#!/usr/bin/env bash
# Installs the Debian packages a job needs. A machine that has them all is
# left alone. As root the missing ones are installed with apt-get; otherwise
# the command to run is printed.
#
#   scripts/setup.sh [--dry-run] [run|deb|test]
#
# run: what building and running zarvel needs (make run); deb: that plus the
# package tools (make deb); test (the default): everything the test suite
# needs, and xinetd unpacked into .deps/ for the launcher tests (make test).
# --dry-run lists each package of the job, installed or missing, and what
# would be done, and changes nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

dry_run=0
job=test
for arg in "$@"; do
    case $arg in
    -n | --dry-run) dry_run=1 ;;
    run | deb | test) job=$arg ;;
    *) echo "usage: scripts/setup.sh [--dry-run] [run|deb|test]" >&2; exit 2 ;;
    esac
done

run_packages=(cmake g++ make)     # build and run
deb_packages=(
    dpkg-dev debhelper            # dpkg-buildpackage, dh (make deb)
    lintian                       # the package test checks the package
)
test_packages=(
    libgtest-dev                  # unit and end-to-end tests
    iproute2                      # ip netns, veth links
    nftables                      # loss injection in test namespaces
    vde2                          # vde_switch, wirefilter: delayed paths
    binutils                      # objdump for the globals check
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
case $job in
run) packages=("${run_packages[@]}") ;;
deb) packages=("${run_packages[@]}" "${deb_packages[@]}") ;;
test) packages=("${run_packages[@]}" "${deb_packages[@]}" "${test_packages[@]}") ;;
esac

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

if [ "$dry_run" -eq 1 ]; then
    echo "setup: make $job needs ${#packages[@]} packages:"
    for p in "${packages[@]}"; do
        if installed "$p"; then echo "    $p (installed)"; else echo "    $p (missing)"; fi
    done
    if [ ${#missing[@]} -eq 0 ]; then
        echo "setup: would install nothing"
    else
        echo "setup: would run: apt-get install -y --no-install-recommends ${missing[*]}"
    fi
    [ "$job" = test ] && echo "setup: would unpack xinetd into .deps/xinetd (apt-get download, never installed)"
    exit 0
fi

if [ ${#missing[@]} -eq 0 ]; then
    [ "$job" = test ] && fetch_xinetd
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages: ${missing[*]}" >&2
    echo "setup: install them with:" >&2
    echo "    sudo apt-get install -y ${missing[*]}" >&2
    exit 1
fi

# Two set-ups at once (make run beside make test) would fight over apt's
# lock: they take turns.
exec 9>/var/lock/zarvel-setup.lock
flock -w 900 9 || true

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
[ "$job" = test ] && fetch_xinetd
exit 0
