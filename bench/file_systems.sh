#!/usr/bin/env bash
# The full-size image converted on XFS with reflink, btrfs and ext4, each
# made in an image file and loop-mounted (root only): the median time of a
# new output and of a conversion in place as a ratio to `dd bs=2M
# conv=fsync` of the same image, alternating; the bytes that reach the
# loop device per conversion; and the space that 100 converted copies take,
# once they are written back and their inodes have left memory (XFS holds
# copy-on-write room for each fresh copy until then).
#   usage: sudo bench/file_systems.sh [build-folder] [runs]
set -euo pipefail
. "$(dirname "$0")/timing.sh"
build=${1:-build}
runs=${2:-41}
[ "$(id -u)" = 0 ] || { echo "root only: loop devices are mounted"; exit 1; }
tool=$(cd "$build" && pwd)/sidefold
make_sample=$(cd "$build" && pwd)/make_sample

work=$(mktemp -d)
mnt="$work/mnt"
mkdir "$mnt"
trap 'mountpoint -q "$mnt" && umount "$mnt"; rm -rf "$work"' EXIT
"$make_sample" "$work/full.d88" 1640688 >/dev/null


# Sectors written to the loop device behind the mount, so far.
written_sectors() {
    local device
    device=$(findmnt -n -o SOURCE "$mnt")
    awk '{ print $7 }' "/sys/block/$(basename "$device")/stat"
}
used_kib() { df -k --output=used "$mnt" | tail -1; }
# Unmounted and mounted again: every inode written back and out of memory.
remount() {
    cd "$work" && umount "$mnt" && mount -o loop "$work/$fstype.img" "$mnt" && cd "$mnt"
}

printf '%-6s %10s %10s %22s %20s %20s\n' fs "new (×dd)" "in place" "written per conversion" "100 copies take" \
    "after a remount"
for fstype in xfs btrfs ext4; do
    truncate -s 2G "$work/$fstype.img"
    case $fstype in
        xfs) mkfs.xfs -q -f -m reflink=1 "$work/$fstype.img" ;;
        btrfs) mkfs.btrfs -q -f "$work/$fstype.img" >/dev/null ;;
        ext4) mkfs.ext4 -q -F "$work/$fstype.img" ;;
    esac
    mount -o loop "$work/$fstype.img" "$mnt"
    cd "$mnt"
    cp "$work/full.d88" in.d88
    cp "$work/full.d88" disk.d88
    sync
    : >new.times
    : >place.times
    : >dd.times
    for _ in $(seq "$runs"); do
        rm -f out.d88
        elapsed_us "$tool" in.d88 out.d88 >>new.times
        cp --reflink=never in.d88 disk.d88 && sync
        elapsed_us "$tool" disk.d88 disk.d88 >>place.times
        rm -f dd.d88
        elapsed_us dd if=in.d88 of=dd.d88 bs=2M conv=fsync status=none >>dd.times
    done
    sync
    before=$(written_sectors)
    for i in $(seq 10); do "$tool" in.d88 "w$i.d88" >/dev/null; done
    sync
    after=$(written_sectors)
    rm -f w*.d88 out.d88 dd.d88 && sync && sleep 2 && sync
    remount
    used_before=$(used_kib)
    for i in $(seq 100); do "$tool" in.d88 "c$i.d88" >/dev/null; done
    sync
    used_after=$(used_kib)
    remount
    used_remounted=$(used_kib)
    awk -v f="$fstype" -v n="$(median <new.times)" -v p="$(median <place.times)" -v d="$(median <dd.times)" \
        -v w="$(( (after - before) * 512 / 10 ))" -v u="$(( used_after - used_before ))" \
        -v r="$(( used_remounted - used_before ))" \
        'BEGIN { printf "%-6s %10.2f %10.2f %18.0f KiB %16.1f MiB %16.1f MiB\n", f, n / d, p / d, w / 1024, u / 1024, r / 1024 }'
    cd "$work"
    umount "$mnt"
done
echo "($runs runs each, alternating; $(nproc) cores; $(date -u +%Y-%m-%d))"
