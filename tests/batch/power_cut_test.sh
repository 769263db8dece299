#!/usr/bin/env bash
# Power cuts in the middle of a run over a collection: on ext4 and XFS made
# in image files and loop-mounted, sidefold-all converts a tree of images in
# place, and the file system is shut down at a random moment of the run
# without flushing anything more; then it is mounted again.  Every image
# must be the old one or the converted one, every image the run reported
# converted must be the converted one, and no other file may be left.
#   usage: power_cut_test.sh SIDEFOLD-ALL SIDEFOLD SAMPLE_IMAGE [ROUNDS]
# Exits 77 (skipped) where loop devices cannot be mounted.
set -u
absolute() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
all=$(absolute "$1")
tool=$(absolute "$2")
sample=$(absolute "$3")
rounds=${4:-4}

. "$(dirname "$0")/../cli/root_only.sh"
[ "$(id -u)" = 0 ] || skip "not root: loop devices cannot be mounted"
need "xfsprogs, e2fsprogs, util-linux" mkfs.ext4 mkfs.xfs xfs_io mount umount losetup unshare
own_mounts "$@"

work=$(mktemp -d)
mnt="$work/mnt"
mkdir "$mnt"
cleanup() {
    unmount_all "$mnt"
    rm -rf "$work"
}
trap cleanup EXIT
"$tool" "$sample" "$work/reference.d88" >/dev/null || {
    echo "the reference conversion failed"
    exit 1
}

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# 60 images in three folders.
names() { for i in $(seq 1 60); do echo "f$((i % 3))/image $i.d88"; done; }

power_cut() {
    local fstype=$1 round=$2 name delay
    mount -o loop "$work/$fstype.img" "$mnt" || skip "cannot mount a loop device"
    rm -rf "${mnt:?}"/*
    mkdir "$mnt/f0" "$mnt/f1" "$mnt/f2"
    while IFS= read -r name; do cp "$sample" "$mnt/$name"; done < <(names)
    sync
    # From the start of the run to a little past its end (as long as an
    # uncut run took, and half as long again).
    delay=$(awk -v r="$RANDOM" -v most="$most_ms" 'BEGIN { printf "%.3f", r % most / 1000 }')
    (cd "$mnt" && exec "$all" -v -j 4 f0 f1 f2 >"$work/said" 2>/dev/null) &
    local run=$!
    sleep "$delay"
    xfs_io -x -c shutdown "$mnt"
    wait "$run"
    umount "$mnt" && released "$work/$fstype.img"
    mount -o loop "$work/$fstype.img" "$mnt" || skip "cannot mount a loop device"
    local what="$fstype, round $round, cut after ${delay}s"
    while IFS= read -r name; do
        if grep -qxF "$name: converted" "$work/said"; then
            cmp -s "$mnt/$name" "$work/reference.d88" || fail "$what: $name was reported converted, and is not"
        elif ! cmp -s "$mnt/$name" "$work/reference.d88" && ! cmp -s "$mnt/$name" "$sample"; then
            fail "$what: $name is neither the old image nor the converted one"
        fi
    done < <(names)
    # A replacement has a hidden name for an instant before it is renamed
    # over the image; a cut in that instant may leave that name, holding the
    # whole converted image.  Anything else left over is a fault.
    local left file whole=0
    left=$(cd "$mnt" && find . -type f | sed 's|^\./||' | sort | comm -23 - <(names | sort))
    while IFS= read -r file; do
        [ -n "$file" ] || continue
        if [[ $(basename "$file") == .sidefold-*.tmp ]] && cmp -s "$mnt/$file" "$work/reference.d88"; then
            whole=$((whole + 1))
        else
            fail "$what: file left: $file"
        fi
    done <<<"$left"
    echo "$what: $(grep -c ': converted$' "$work/said") reported converted" \
        "$([ "$whole" -gt 0 ] && echo "; $whole whole hidden copies left beside their images")"
    umount "$mnt" && released "$work/$fstype.img"
}

# How long a run takes that is not cut, in milliseconds.
uncut_ms() {
    local fstype=$1 start end
    mount -o loop "$work/$fstype.img" "$mnt" || skip "cannot mount a loop device"
    rm -rf "${mnt:?}"/* && mkdir "$mnt/f0" "$mnt/f1" "$mnt/f2"
    while IFS= read -r name; do cp "$sample" "$mnt/$name"; done < <(names)
    sync
    start=$EPOCHREALTIME
    local said
    said=$(cd "$mnt" && "$all" -j 4 f0 f1 f2)
    end=$EPOCHREALTIME
    umount "$mnt" && released "$work/$fstype.img"
    [ "$said" = "60 converted, 0 need none, 0 problems" ] || {
        echo "a run without a cut said: $said" >&2
        exit 1
    }
    echo $(((${end/./} - ${start/./}) / 1000 + 1))
}

for fstype in ext4 xfs; do
    truncate -s 320M "$work/$fstype.img"
    case $fstype in
        ext4) mkfs.ext4 -q -F "$work/$fstype.img" ;;
        xfs) mkfs.xfs -q -f "$work/$fstype.img" ;;
    esac || skip "mkfs.$fstype failed"
    most_ms=$(($(uncut_ms "$fstype") * 3 / 2))
    for round in $(seq 1 "$rounds"); do power_cut "$fstype" "$round"; done
done

if [ "$failures" -gt 0 ]; then
    echo "$failures images were lost, damaged or left over"
    exit 1
fi
echo "every power cut left each image old or converted, and nothing else"
