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
# With `before_folder_flush` (ext4 and XFS, under strace) the file system is
# shut down during the run instead, once the output has its name and before
# its folder is flushed: the run must not say "converted" then.
power_cut() {
    local fstype=$1 case=$2 round=$3 moment=${4:-after} target message
    mount -o loop "$work/$fstype.img" "$mnt" || skip "cannot mount a loop device"
    rm -rf "${mnt:?}"/*
    cp "$sample" "$mnt/disk.d88"
    case $case in
        in_place) target=disk.d88 ;;
        replace) target=out.d88 && cp "$work/old.d88" "$mnt/out.d88" ;;
        new) target=out.d88 ;;
    esac
    sync
    if [ "$moment" = before_folder_flush ]; then
        cut_before_folder_flush "$case" "$target"
        message=$(cat "$work/message")
        umount "$mnt" && released "$work/$fstype.img"
        mount -o loop "$work/$fstype.img" "$mnt" || skip "cannot mount a loop device"
        check "$fstype, $case, shut down before the folder's flush, round $round" "$case" "$target" "$message"
        umount "$mnt" && released "$work/$fstype.img"
        return
    fi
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
    check "$fstype, $case, round $round" "$case" "$target" "$message"
    umount "$mnt" && released "$image"
}

# check WHAT CASE TARGET MESSAGE: the target after the power cut is the
# converted image where the run said so, else the old file (none, for a new
# output).
check() {
    local what=$1 case=$2 target=$3 message=$4
    if [ "$message" = converted ]; then
        cmp -s "$mnt/$target" "$work/reference.d88" ||
            fail "$what: said converted, but the target is not the converted image ($(stat -c %s "$mnt/$target" 2>&1) bytes, $(tr -d '\0' <"$mnt/$target" | wc -c) non-zero)"
    elif [ "$case" = new ] && [ "$target" = out.d88 ]; then
        [ ! -e "$mnt/$target" ] || fail "$what: said '$message', and left a file"
    else
        local old="$sample"
        [ "$case" = replace ] && old="$work/old.d88"
        cmp -s "$mnt/$target" "$old" || fail "$what: said '$message', and the old file is not as it was"
    fi
}

# Runs the tool with the flush of the folder (its second flush) held up,
# and shuts the file system down once the output has its name.
cut_before_folder_flush() {
    local case=$1 target=$2
    # A sanitizer build's leak check cannot run under ptrace.
    (cd "$mnt" && ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" strace -f -o /dev/null -e trace=fsync \
        -e inject=fsync:delay_enter=500000:when=2 "$tool" disk.d88 "$target" >"$work/message") &
    local run=$!
    for _ in $(seq 1 2000); do
        if [ "$case" = new ]; then
            [ -e "$mnt/$target" ] && break
        else
            cmp -s "$mnt/$target" "$work/old.d88" || break
        fi
        sleep 0.002
    done
    xfs_io -x -c shutdown "$mnt"
    wait "$run"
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
    if [ "$fstype" != btrfs ] && command -v strace >/dev/null; then
        for case in replace new; do
            power_cut "$fstype" "$case" 1 before_folder_flush
        done
    fi
    echo "$fstype: $rounds rounds of each case done"
done

if [ "$failures" -gt 0 ]; then
    echo "$failures power cuts lost or damaged an image"
    exit 1
fi
echo "every power cut left the old or the converted image"
