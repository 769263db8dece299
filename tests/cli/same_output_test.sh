#!/usr/bin/env bash
# Builds for other machines print the same lines, end with the same status
# and write the same bytes as the reference build, for every image given
# and every file in the folders given, with and without -f.
#   usage: same_output_test.sh <reference sidefold> <other sidefold> <image or folder>...
set -u
reference=$1
other=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
runs=0
for place in "$@"; do
    place=$(realpath "$place")
    for input in "$place" "$place"/*; do
        [ -f "$input" ] || continue
        for force in "" "-f"; do
            for tool in reference other; do
                mkdir -p "$work/$tool"
                rm -f "$work/$tool/out.d88"
                (cd "$work/$tool" && "${!tool}" $force "$input" out.d88 >lines 2>&1; echo "status $?" >>lines)
            done
            runs=$((runs + 1))
            same=yes
            cmp -s "$work/reference/lines" "$work/other/lines" || same=no
            if [ -e "$work/reference/out.d88" ] || [ -e "$work/other/out.d88" ]; then
                cmp -s "$work/reference/out.d88" "$work/other/out.d88" || same=no
            fi
            if [ $same = no ]; then
                echo "differs: ${force:+$force }$input"
                status=1
            fi
        done
    done
done
echo "$runs runs compared: $([ $status -eq 0 ] && echo "all the same" || echo "some differ")"
exit $status
