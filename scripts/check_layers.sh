#!/usr/bin/env bash
# The folders of src/ are layers (README, "Source layout"). Each program
# source of src/FOLDER/ (not the *_test.cpp files) may include headers of
# its own folder and of the folders below it, never of one above:
#     config < report < control < server < data < main.cpp
# check_layers.sh config-leaf  fails when a source of src/config/ includes a
#                              header of another folder;
# check_layers.sh layers       fails on any include the order forbids, and
#                              on a folder the order does not name.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2

order=(config report control server data)
rank_of() {
    local i
    for i in "${!order[@]}"; do
        [ "${order[$i]}" = "$1" ] && { echo "$i"; return; }
    done
    echo -1
}

mode=${1:-layers}
bad=0
while IFS= read -r file; do
    folder=${file#src/}
    folder=${folder%%/*}
    [ "$mode" = config-leaf ] && [ "$folder" != config ] && continue
    if [ "$file" = src/main.cpp ]; then
        from=${#order[@]}
    else
        from=$(rank_of "$folder")
        if [ "$from" -lt 0 ]; then
            echo "$file: folder src/$folder/ is not in the layer order of scripts/check_layers.sh"
            bad=1
            continue
        fi
    fi
    while IFS=: read -r line header; do
        to_folder=${header%%/*}
        [ "$to_folder" = "$folder" ] && continue
        to=$(rank_of "$to_folder")
        if [ "$mode" = config-leaf ] || [ "$to" -lt 0 ] || [ "$to" -ge "$from" ]; then
            echo "$file:$line: includes $header: src/$folder/ may not include src/$to_folder/"
            bad=1
        fi
    done < <(grep -n -o '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z0-9_]*/[^"]*"' "$file" |
             sed 's/:.*"\(.*\)"$/:\1/')
done < <(find src -name '*.cpp' -o -name '*.h' | grep -v '_test\.cpp$' | sort)

if [ "$bad" -ne 0 ]; then
    echo "layering check ($mode) failed"
    exit 1
fi
echo "layering check ($mode) passed"
