#!/usr/bin/env bash
# sidefold-all over a collection against what a durable batch must cost at
# least, and against one run of sidefold per image: full-size images in ten
# folders on ext4, XFS with reflink and btrfs, each made in an image file and
# loop-mounted (root only); new outputs (-o) and conversions in place.  The
# floor is a program that does only what durability needs
# (SIDEFOLD_BATCH_FLOOR, by default bench/floors/batchfloor.c), in two of its
# variants: every file flushed from a pool of threads, then the names, then
# each folder once ("threads"); one syncfs instead of the file flushes
# ("syncfs").  With SIDEFOLD_BATCH_OLD set to another build folder, that
# build's sidefold-all runs too.  Arms alternate round by round; medians in
# milliseconds, and the tool's ratio to each floor variant, to the loop and
# to the other build.
#   usage: sudo [SIDEFOLD_BATCH_OLD=old-build] bench/batch.sh [build-folder] [rounds] [counts...]
set -euo pipefail
. "$(dirname "$0")/timing.sh"
build=${1:-build}
rounds=${2:-3}
shift $(($# < 2 ? $# : 2))
counts=${*:-100 1000}
[ "$(id -u)" = 0 ] || { echo "root only: loop devices are mounted"; exit 1; }
tool=$(cd "$build" && pwd)/sidefold
all=$(cd "$build" && pwd)/sidefold-all
make_sample=$(cd "$build" && pwd)/make_sample
old_all=${SIDEFOLD_BATCH_OLD:+$(cd "${SIDEFOLD_BATCH_OLD}" && pwd)/sidefold-all}
floor_source=${SIDEFOLD_BATCH_FLOOR:-$(cd "$(dirname "$0")/floors" && pwd)/batchfloor.c}

work=$(mktemp -d)
mnt="$work/mnt"
mkdir "$mnt"
trap 'mountpoint -q "$mnt" && umount "$mnt"; rm -rf "$work"' EXIT
cc -O2 -pthread -o "$work/batchfloor" "$floor_source"
"$make_sample" "$work/full.d88" 1640688 >/dev/null

# The pristine collection: `count` images in ten folders.
make_collection() {
    local count=$1 i
    rm -rf "$mnt/pristine" && mkdir "$mnt/pristine"
    for i in $(seq 0 9); do mkdir "$mnt/pristine/f$i"; done
    for i in $(seq 1 "$count"); do cp "$work/full.d88" "$mnt/pristine/f$((i % 10))/image$i.d88"; done
    sync
}

# The tree a run starts from: the images to convert in `in`, and for new
# outputs the empty folders of `out` (the floor makes none).
prepare() {
    local way=$1
    rm -rf "$mnt/in" "$mnt/out"
    cp -r --reflink=auto "$mnt/pristine" "$mnt/in"
    if [ "$way" = new ]; then
        mkdir "$mnt/out"
        for d in "$mnt/in"/*/; do mkdir "$mnt/out/$(basename "$d")"; done
    fi
    sync
}

# One run of an arm, timed: new outputs in `out`, or in place.
run_arm() {
    local arm=$1 way=$2 target="$mnt/out"
    [ "$way" = "in place" ] && target="$mnt/in"
    case $arm in
        loop) elapsed_us bash -c 'cd "$1" && for f in */*.d88; do "$2" "$f" "$3/$f" || exit 1; done' _ "$mnt/in" \
            "$tool" "$target" ;;
        threads | syncfs) elapsed_us "$work/batchfloor" "$arm" "$mnt/in" "$target" 2>/dev/null ;;
        tool | old)
            local program=$all
            [ "$arm" = old ] && program=$old_all
            if [ "$way" = new ]; then
                elapsed_us "$program" -q -o "$target" "$mnt/in"
            else
                elapsed_us "$program" -q "$mnt/in"
            fi ;;
    esac
}

arms="loop threads syncfs tool${old_all:+ old}"
printf '%-6s %6s %-9s %8s %8s %8s %8s %8s %8s %8s %8s%s\n' fs images way "loop ms" "threads" "syncfs" "tool ms" \
    "/threads" "/syncfs" "/loop" "${old_all:+old ms}" "${old_all:+    /old}"
for fstype in ext4 xfs btrfs; do
    truncate -s 8G "$work/$fstype.img"
    case $fstype in
        xfs) mkfs.xfs -q -f -m reflink=1 "$work/$fstype.img" ;;
        btrfs) mkfs.btrfs -q -f "$work/$fstype.img" >/dev/null ;;
        ext4) mkfs.ext4 -q -F "$work/$fstype.img" ;;
    esac
    mount -o loop "$work/$fstype.img" "$mnt"
    for count in $counts; do
        make_collection "$count"
        for way in new "in place"; do
            for arm in $arms; do : >"$work/$arm.times"; done
            for _ in $(seq "$rounds"); do
                for arm in $arms; do
                    prepare "$way"
                    run_arm "$arm" "$way" >>"$work/$arm.times"
                done
            done
            m_old=0
            for arm in $arms; do eval "m_$arm=\$(median <\"\$work/\$arm.times\")"; done
            # shellcheck disable=SC2154
            awk -v f="$fstype" -v n="$count" -v w="$way" -v l="$m_loop" -v t="$m_threads" -v s="$m_syncfs" \
                -v a="$m_tool" -v o="$m_old" 'BEGIN {
                    printf "%-6s %6d %-9s %8.0f %8.0f %8.0f %8.0f %8.2f %8.2f %8.2f", f, n, w, l / 1000, t / 1000,
                        s / 1000, a / 1000, a / t, a / s, a / l
                    if (o > 0) printf " %8.0f %8.2f", o / 1000, a / o
                    printf "\n" }'
        done
    done
    umount "$mnt"
    rm -f "$work/$fstype.img"
done
echo "($rounds rounds, alternating; $(nproc) cores; $(date -u +%Y-%m-%d))"
