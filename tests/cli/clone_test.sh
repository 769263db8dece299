#!/usr/bin/env bash
# On file systems that share blocks between files (XFS with reflink, btrfs,
# made in image files and loop-mounted), a converted image shares its track
# data with the input: the output is byte for byte what ordinary storage
# gets, its blocks past the header are shared, and the input is never
# written.  While another program rewrites the input with two images in
# turn, every output is the exact conversion of one of them.
#   usage: clone_test.sh SIDEFOLD SAMPLE_IMAGE [RUNS]
# Exits 77 (skipped) where loop devices cannot be mounted.  Runs in a mount
# namespace of its own, where other programs cannot hold its file systems.
set -u
tool=$(realpath "$1")
sample=$(realpath "$2")
runs=${3:-200}

. "$(dirname "$0")/root_only.sh"
[ "$(id -u)" = 0 ] || skip "not root: loop devices cannot be mounted"
need "xfsprogs, btrfs-progs, e2fsprogs, util-linux" mkfs.xfs mkfs.btrfs filefrag mount umount unshare
own_mounts "$@"

work=$(mktemp -d)
mnt="$work/mnt"
mkdir "$mnt"
cleanup() {
    unmount_all "$mnt"
    rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# Two images that differ in header and tracks, and their conversions on
# ordinary storage.
cp "$sample" "$work/a.d88"
cp "$work/a.d88" "$work/b.d88"
printf 'B' | dd of="$work/b.d88" bs=1 seek=0 conv=notrunc status=none
printf 'B' | dd of="$work/b.d88" bs=1 seek=200000 conv=notrunc status=none
for image in a b; do
    "$tool" "$work/$image.d88" "$work/$image-converted.d88" >/dev/null || fail "reference conversion of $image"
done

shared() {
    filefrag -v "$1" 2>/dev/null | grep -q shared
}

for fstype in xfs btrfs; do
    truncate -s 512M "$work/$fstype.img"
    case $fstype in
        xfs) mkfs.xfs -q -f -m reflink=1 "$work/$fstype.img" ;;
        btrfs) mkfs.btrfs -q -f "$work/$fstype.img" >/dev/null ;;
    esac || skip "mkfs.$fstype failed"
    mount -o loop "$work/$fstype.img" "$mnt" || skip "cannot mount a loop device"

    # New output, replaced output, in place.
    cp "$work/a.d88" "$mnt/in.d88"
    sync
    for case in new replaced in_place; do
        input=in.d88
        output=out.d88
        case $case in
            new) rm -f "$mnt/out.d88" ;;
            replaced) head -c 1000 /dev/urandom >"$mnt/out.d88" ;;
            in_place) cp "$work/a.d88" "$mnt/disk.d88" && input=disk.d88 && output=disk.d88 ;;
        esac
        before=$(md5sum <"$mnt/in.d88")
        message=$(cd "$mnt" && "$tool" "$input" "$output")
        [ "$message" = converted ] || fail "$fstype, $case: said '$message'"
        cmp -s "$mnt/$output" "$work/a-converted.d88" || fail "$fstype, $case: not the converted image"
        # In place, the old file and with it the other owner of the blocks is gone.
        [ "$case" = in_place ] || shared "$mnt/$output" || fail "$fstype, $case: the output shares no blocks"
        [ "$(md5sum <"$mnt/in.d88")" = "$before" ] || fail "$fstype, $case: the input was written"
    done
    [ -z "$(find "$mnt" -name '.sidefold-*')" ] || fail "$fstype: a temporary file was left"

    # A writer rewriting the input with a and b in turn, each in one write,
    # while runs convert it.
    (
        while [ ! -e "$mnt/stop" ]; do
            dd if="$work/a.d88" of="$mnt/in.d88" bs=2M conv=notrunc status=none
            dd if="$work/b.d88" of="$mnt/in.d88" bs=2M conv=notrunc status=none
        done
    ) &
    writer=$!
    mixed=0
    converted=0
    for run in $(seq 1 "$runs"); do
        message=$(cd "$mnt" && "$tool" in.d88 "out$((run % 4)).d88")
        [ "$message" = converted ] || fail "$fstype, run $run against the writer: said '$message'"
        converted=$((converted + 1))
        cmp -s "$mnt/out$((run % 4)).d88" "$work/a-converted.d88" ||
            cmp -s "$mnt/out$((run % 4)).d88" "$work/b-converted.d88" || mixed=$((mixed + 1))
    done
    touch "$mnt/stop"
    wait "$writer"
    [ "$mixed" -eq 0 ] || fail "$fstype: $mixed of $converted outputs mixed two states of the input"
    echo "$fstype: $converted of $runs runs against a writer converted, $mixed mixed"
    umount "$mnt"
done

if [ "$failures" -gt 0 ]; then
    echo "$failures checks failed"
    exit 1
fi
echo "every output was the converted image, sharing the input's blocks"
