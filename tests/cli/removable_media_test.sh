#!/usr/bin/env bash
# FAT32 and exFAT, as on the sticks and SD cards that carry images to
# emulators and real machines, mounted through FUSE (fusefat, exfat-fuse):
# convert in place, over an older file and to a new name.  File systems
# without permission bits must not turn a run into a failure.
#   usage: removable_media_test.sh SIDEFOLD SAMPLE_IMAGE
# Exits 77 (skipped) where FUSE or loop devices are not to be had.  Runs in
# a mount namespace of its own, where other programs cannot hold its file
# systems.
set -u
tool=$1
sample=$2

. "$(dirname "$0")/root_only.sh"
[ "$(id -u)" = 0 ] || skip "not root: cannot mount file systems"
[ -c /dev/fuse ] || skip "no /dev/fuse"
need "dosfstools, fusefat, exfatprogs, exfat-fuse" mkfs.vfat fusefat mkfs.exfat mount.exfat-fuse losetup unshare
own_mounts "$@"

work=$(mktemp -d)
mnt="$work/mnt"
mkdir "$mnt"
loop=
cleanup() {
    mounted "$mnt" && { fusermount -u "$mnt" 2>/dev/null || unmount_all "$mnt"; }
    [ -n "$loop" ] && losetup -d "$loop"
    rm -rf "$work"
}
trap cleanup EXIT

"$tool" "$sample" "$work/reference.d88" >/dev/null || {
    echo "the reference conversion failed"
    exit 1
}

failures=0
check() {
    local what=$1 message=$2 file=$3
    if [ "$message" != converted ]; then
        echo "FAIL: $what: said '$message'"
        failures=$((failures + 1))
    elif ! cmp -s "$file" "$work/reference.d88"; then
        echo "FAIL: $what: the output is not the converted image"
        failures=$((failures + 1))
    fi
}

for fstype in fat32 exfat; do
    truncate -s 64M "$work/$fstype.img"
    case $fstype in
        fat32)
            mkfs.vfat -F 32 "$work/$fstype.img" >/dev/null || skip "mkfs.vfat failed"
            fusefat -o rw+ "$work/$fstype.img" "$mnt" >/dev/null 2>&1 || skip "fusefat cannot mount"
            ;;
        exfat)
            mkfs.exfat "$work/$fstype.img" >/dev/null || skip "mkfs.exfat failed"
            loop=$(losetup -f --show "$work/$fstype.img") || skip "no loop device"
            mount.exfat-fuse "$loop" "$mnt" >/dev/null 2>&1 || skip "exfat-fuse cannot mount"
            ;;
    esac
    cp "$sample" "$mnt/disk.d88"
    cp "$sample" "$mnt/input.d88"
    head -c 1000 /dev/urandom >"$mnt/old.d88"
    check "$fstype, in place" "$(cd "$mnt" && "$tool" disk.d88 disk.d88)" "$mnt/disk.d88"
    check "$fstype, replaced" "$(cd "$mnt" && "$tool" input.d88 old.d88)" "$mnt/old.d88"
    check "$fstype, new" "$(cd "$mnt" && "$tool" input.d88 new.d88)" "$mnt/new.d88"
    left=$(cd "$mnt" && ls -A | sort | tr '\n' ' ')
    if [ "$left" != "disk.d88 input.d88 new.d88 old.d88 " ]; then
        echo "FAIL: $fstype: the folder holds: $left"
        failures=$((failures + 1))
    fi
    fusermount -u "$mnt" 2>/dev/null || umount "$mnt"
    [ -n "$loop" ] && losetup -d "$loop"
    loop=
    echo "$fstype: done"
done

if [ "$failures" -gt 0 ]; then
    echo "$failures runs on removable media failed"
    exit 1
fi
echo "every run on FAT32 and exFAT converted"
