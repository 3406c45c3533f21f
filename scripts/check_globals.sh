#!/usr/bin/env bash
# Process state lives in the record run_config. The few other mutable
# globals each say in their file why they stay file-local, and each is
# listed in scripts/globals.allowed ("object symbol"). This fails on a
# mutable global (.bss/.data, not a constant table) of the core library
# that the list does not name, so a new one is a decision, not an accident.
#     check_globals.sh path/to/libzarvel_core.a
set -uo pipefail
lib=${1:?usage: check_globals.sh libzarvel_core.a}
allowed="$(dirname "$0")/globals.allowed"
command -v objdump >/dev/null || { echo "objdump not found (binutils)"; exit 2; }

found=$(objdump -t -C "$lib" |
        awk -F'\t' '/file format/ {split($0, w, " "); obj = w[1]; sub(/:$/, "", obj)}
             / O \.(bss|data|tbss|tdata)\t/ {
                 name = $2; sub(/^[0-9a-f]+ +/, "", name); print obj, name }' |
        grep -v -e 'guard variable' -e '__odr_asan' -e '__asan' -e '__ubsan' | sort -u)
# A library objdump cannot read (or one with no globals at all) lists
# nothing, which would pass every time.
[ -n "$found" ] || { echo "no globals read from $lib"; exit 2; }
known=$(grep -v -e '^#' -e '^[[:space:]]*$' "$allowed" | sort -u)
new=$(comm -23 <(echo "$found") <(echo "$known"))
if [ -n "$new" ]; then
    echo "$new"
    echo "^ mutable globals outside run_config that scripts/globals.allowed does not list:"
    echo "  put the state in run_config, or say in its file why it stays file-local and list it"
    exit 1
fi
gone=$(comm -13 <(echo "$found") <(echo "$known"))
[ -n "$gone" ] && { echo "listed but no longer in the library (the list may lose them):"; echo "$gone"; }
echo "globals check passed ($(echo "$found" | grep -c .) listed globals)"
