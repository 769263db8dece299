#!/usr/bin/env bash
# The tool against the least a durable conversion costs: on XFS with
# reflink and on btrfs against a program that only clones, patches the
# header, flushes and renames (clonefloor.c), on ext4 against one that only
# copies, flushes and renames (copyfloor.c); each file system made in an
# image file and loop-mounted (root only).  New outputs and conversions in
# place of a full-size image, and on ext4 of a header-only (688-byte) one,
# alternating tool and floor run by run; the medians and their ratio.  With
# a baseline build folder, its tool takes its turn in the same rounds, and
# its ratio is shown beside.
#   usage: sudo bench/floor.sh [build-folder] [runs] [baseline-build-folder]
set -euo pipefail
. "$(dirname "$0")/timing.sh"
floors=$(cd "$(dirname "$0")/floors" && pwd)
build=${1:-build}
runs=${2:-81}
[ "$(id -u)" = 0 ] || { echo "root only: loop devices are mounted"; exit 1; }
tool=$(cd "$build" && pwd)/sidefold
baseline=
[ -n "${3:-}" ] && baseline=$(cd "$3" && pwd)/sidefold
make_sample=$(cd "$build" && pwd)/make_sample

work=$(mktemp -d)
mnt="$work/mnt"
mkdir "$mnt"
trap 'mountpoint -q "$mnt" && umount "$mnt"; rm -rf "$work"' EXIT
for floor in clonefloor copyfloor; do cc -O2 -static -o "$work/$floor" "$floors/$floor.c"; done
"$make_sample" "$work/full.d88" 1640688 >/dev/null
"$make_sample" "$work/header.d88" 688 >/dev/null

# One row: the image, the file system's floor, new output or in place.
row() {
    local fstype=$1 image=$2 floor=$3 way=$4
    local who players="tool floor"
    [ -n "$baseline" ] && players="baseline tool floor"
    for who in $players; do : >"$who.times"; done
    for _ in $(seq "$runs"); do
        for who in $players; do
            local program=$tool
            [ "$who" = floor ] && program="$work/$floor"
            [ "$who" = baseline ] && program=$baseline
            if [ "$way" = new ]; then
                rm -f out.d88
                elapsed_us "$program" in.d88 out.d88 >>"$who.times"
            else
                cp --reflink=never "$work/$image" disk.d88 && sync
                elapsed_us "$program" disk.d88 disk.d88 >>"$who.times"
            fi
        done
    done
    local before=
    [ -n "$baseline" ] && before=$(median <baseline.times)
    awk -v f="$fstype" -v i="$image" -v w="$way" -v t="$(median <tool.times)" -v l="$(median <floor.times)" \
        -v n="$floor" -v b="$before" 'BEGIN {
            printf "%-6s %-12s %-9s %-11s %9d %9d %7.2f", f, i, w, n, t, l, t / l
            if (b != "") printf " %9d %7.2f", b, b / l
            printf "\n" }'
}

printf '%-6s %-12s %-9s %-11s %9s %9s %7s' fs image way floor "tool µs" "floor µs" ratio
[ -n "$baseline" ] && printf ' %9s %7s' "base µs" ratio
printf '\n'
for fstype in xfs btrfs ext4; do
    truncate -s 2G "$work/$fstype.img"
    case $fstype in
        xfs) mkfs.xfs -q -f -m reflink=1 "$work/$fstype.img" ;;
        btrfs) mkfs.btrfs -q -f "$work/$fstype.img" >/dev/null ;;
        ext4) mkfs.ext4 -q -F "$work/$fstype.img" ;;
    esac
    mount -o loop "$work/$fstype.img" "$mnt"
    cd "$mnt"
    floor=clonefloor
    images=full.d88
    [ "$fstype" = ext4 ] && floor=copyfloor && images="full.d88 header.d88"
    for image in $images; do
        cp "$work/$image" in.d88
        sync
        row "$fstype" "$image" "$floor" new
        row "$fstype" "$image" "$floor" "in place"
    done
    cd "$work"
    umount "$mnt"
done
echo "($runs runs each, alternating; $(nproc) cores; $(date -u +%Y-%m-%d))"
