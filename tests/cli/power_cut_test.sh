#!/usr/bin/env bash
# Power cuts right after a run: on ext4, XFS and btrfs made in image files and
# loop-mounted, convert, let an unrelated program force the journal (as
# editors and databases do all the time), then shut the file system down
# without flushing anything more, mount it again and look.  The target must
# be the converted image when the run said "converted", and otherwise the
# old file exactly.
#   usage: power_cut_test.sh SIDEFOLD SAMPLE_IMAGE [ROUNDS]
# Exits 77 (skipped) where loop devices cannot be mounted.  Runs in a mount
# namespace of its own, where other programs cannot hold its file systems.
set -u
tool=$1
sample=$2
rounds=${3:-3}

. "$(dirname "$0")/root_only.sh"
[ "$(id -u)" = 0 ] || skip "not root: loop devices cannot be mounted"
need "xfsprogs, e2fsprogs, util-linux" mkfs.ext4 mkfs.xfs xfs_io mount umount losetup unshare
own_mounts "$@"

work=$(mktemp -d)
mnt="$work/mnt"
mkdir "$mnt"
cleanup() {
    unmount_all "$mnt"
    unmount_all "$work/outer"
    rm -rf "$work"
}
trap cleanup EXIT

# The converted sample and an older image that a run may replace, made on
# ordinary storage.
"$tool" "$sample" "$work/reference.d88" >/dev/null || {
    echo "the reference conversion failed"
    exit 1
}
head -c 300000 /dev/urandom >"$work/old.d88"

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# One round: the case's files are laid down and synced, the tool runs, and
# the power is cut.  Each file system is mounted afresh only once the one
# before is gone everywhere (released).  btrfs has no shutdown call: there the power cut is an
# instant copy (a reflink) of its image file, taken on an XFS that holds
# it, of what the file system had sent to its disk; the copy is mounted.
#   in_place  sidefold disk.d88 disk.d88
#   replace   sidefold disk.d88 out.d88, over an older out.d88
#   new       sidefold disk.d88 out.d88, then disk.d88 is deleted
power_cut() {
    local fstype=$1 case=$2 round=$3 target message
    mount -o loop "$work/$fstype.img" "$mnt" || skip "cannot mount a loop device"
    rm -rf "${mnt:?}"/*
    cp "$sample" "$mnt/disk.d88"
    case $case in
        in_place) target=disk.d88 ;;
        replace) target=out.d88 && cp "$work/old.d88" "$mnt/out.d88" ;;
        new) target=out.d88 ;;
    esac
    sync
    message=$(cd "$mnt" && "$tool" disk.d88 "$target")
    [ "$case" = new ] && [ "$message" = converted ] && rm "$mnt/disk.d88"
    echo "$round" >"$mnt/other"
    xfs_io -c fsync "$mnt/other"
    local image="$work/$fstype.img"
    if [ "$fstype" = btrfs ]; then
        cp --reflink=always "$image" "$outer/cut.img"
        umount "$mnt" && released "$image"
        image="$outer/cut.img"
    else
        xfs_io -x -c shutdown "$mnt"
        umount "$mnt" && released "$image"
    fi
    mount -o loop "$image" "$mnt" || skip "cannot mount a loop device"
    local what="$fstype, $case, round $round"
    if [ "$message" = converted ]; then
        cmp -s "$mnt/$target" "$work/reference.d88" ||
            fail "$what: said converted, but the target is not the converted image ($(stat -c %s "$mnt/$target" 2>&1) bytes, $(tr -d '\0' <"$mnt/$target" | wc -c) non-zero)"
    else
        local old="$sample"
        [ "$case" = replace ] && old="$work/old.d88"
        cmp -s "$mnt/$target" "$old" || fail "$what: said '$message', and the old file is not as it was"
    fi
    umount "$mnt" && released "$image"
}

# The XFS (with reflink) that holds the btrfs image, so that it can be
# copied in an instant.
outer="$work/outer"
filesystems="ext4 xfs"
if command -v mkfs.btrfs >/dev/null; then
    mkdir "$outer"
    truncate -s 1G "$work/outer.img"
    mkfs.xfs -q -f -m reflink=1 "$work/outer.img" && mount -o loop "$work/outer.img" "$outer" &&
        filesystems="ext4 xfs btrfs"
else
    echo "btrfs-progs is missing: btrfs is not tried"
fi

for fstype in $filesystems; do
    image="$work/$fstype.img"
    [ "$fstype" = btrfs ] && image="$outer/$fstype.img" && ln -sf "$image" "$work/$fstype.img"
    truncate -s 320M "$image"
    case $fstype in
        ext4) mkfs.ext4 -q -F "$image" ;;
        xfs) mkfs.xfs -q -f "$image" ;;
        btrfs) mkfs.btrfs -q -f "$image" >/dev/null ;;
    esac || skip "mkfs.$fstype failed"
    for case in in_place replace new; do
        for round in $(seq 1 "$rounds"); do
            power_cut "$fstype" "$case" "$round"
        done
    done
    echo "$fstype: $rounds rounds of each case done"
done

if [ "$failures" -gt 0 ]; then
    echo "$failures power cuts lost or damaged an image"
    exit 1
fi
echo "every power cut left the old or the converted image"
