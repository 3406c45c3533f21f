#!/usr/bin/env bash
# Builds the Debian binary package zarvel (and its zarvel-dbgsym) with
# dpkg-buildpackage from a copy of this tree in DIR/src (DIR is build-deb by
# default), so that neither the tree nor its parent folder gets build files;
# the .deb files end up in DIR. Then runs lintian on them when it is there.
#
#   scripts/deb.sh [--no-setup] [DIR]
#
# --no-setup skips installing the package tools (the package test has them
# or skips). DEB_JOBS sets the parallel build jobs (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."

setup=1
out=build-deb
for arg in "$@"; do
    case $arg in
    --no-setup) setup=0 ;;
    -*) echo "usage: scripts/deb.sh [--no-setup] [DIR]" >&2; exit 2 ;;
    *) out=$arg ;;
    esac
done
[ "$setup" -eq 0 ] || scripts/setup.sh deb

# Only this script's own leftovers are removed from DIR.
mkdir -p "$out"
rm -rf "$out/src"
rm -f "$out"/zarvel_*.deb "$out"/zarvel-dbgsym_*.deb "$out"/zarvel_*.buildinfo "$out"/zarvel_*.changes
mkdir "$out/src"
# The tracked files and the new ones git does not ignore, as they are now;
# outside a git checkout everything but the build folders.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard |
        tar --null --files-from=- --ignore-failed-read -cf - | tar -xf - -C "$out/src"
else
    tar --exclude='./build*' --exclude=./.deps --exclude=./.git -cf - . | tar -xf - -C "$out/src"
fi

(cd "$out/src" && DEB_BUILD_OPTIONS="parallel=${DEB_JOBS:-$(nproc)}" dpkg-buildpackage -b -uc -us)
rm -rf "$out/src"

debs=("$out"/*.deb)
echo "deb: built ${debs[*]}"
if command -v lintian >/dev/null 2>&1; then
    echo "deb: lintian ${debs[*]}"
    lintian "${debs[@]}"
fi
