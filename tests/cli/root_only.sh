# What the root-only test scripts share, sourced by each: they skip (exit 77)
# with the reason where they cannot run.
skip() {
    echo "skipped: $*"
    exit 77
}

# need PACKAGES COMMAND...: skips unless every command is there; PACKAGES
# says which packages bring them.
need() {
    local packages=$1 command
    shift
    for command in "$@"; do
        command -v "$command" >/dev/null || skip "$command is missing ($packages)"
    done
}

# own_mounts ARGUMENT...: runs the calling script again, with its arguments,
# in a mount namespace of its own, so that no other program can take copies
# of its mounts.  A program that makes a mount namespace keeps a copy of
# every mount there is at that moment, and a file system unmounted here
# lives on in that copy: its loop device stays attached, and mounting the
# image again hands back the same file system.  Private propagation where
# the root can take it; in a chroot, whose root is no mount point, the
# propagation as it is.  Where no namespace can be made, the script runs as
# it is, and released (below) finds a file system that another program
# holds.
own_mounts() {
    if [ -n "${SIDEFOLD_OWN_MOUNTS:-}" ]; then
        [ "$SIDEFOLD_OWN_MOUNTS" = none ] || drop_other_mounts "$@"
        return
    fi
    local propagation
    for propagation in private unchanged; do
        unshare -m --propagation "$propagation" true 2>/dev/null || continue
        SIDEFOLD_OWN_MOUNTS=$propagation exec unshare -m --propagation "$propagation" bash "$0" "$@"
    done
    echo "no mount namespace of its own: other programs may hold copies of its mounts"
    SIDEFOLD_OWN_MOUNTS=none
}

# The mounts of this namespace, one a line: mount point (escaped as the
# kernel lists it), type, source, and 1 where it shares propagation with
# mounts elsewhere.
mount_table() {
    awk '{
        shared = 0
        for (i = 7; $i != "-"; i++) if ($i ~ /^shared:/) shared = 1
        print $5 "\t" $(i + 1) "\t" $(i + 2) "\t" shared
    }' /proc/self/mountinfo
}

# drop_other_mounts PATH...: unmounts this namespace's copies of other
# programs' block-device and FUSE mounts, so that it does not hold them in
# turn, but for those that hold the root, the system's programs, the
# script's folder, the current and temporary folders or one of the given
# paths.  A copy that shares propagation with its original is left:
# unmounting it would unmount the original.
drop_other_mounts() {
    local keep=() path mount_point fstype source shared
    for path in / /usr /bin /sbin /lib /lib64 /etc "$(dirname "$0")" "$PWD" "${TMPDIR:-/tmp}" "$@"; do
        [ -e "$path" ] && keep+=("$(realpath "$path")")
    done
    while IFS=$'\t' read -r mount_point fstype source shared; do
        mount_point=$(printf '%b' "$mount_point")
        [ "$shared" = 0 ] || continue
        case $fstype in
            fuse | fuse.* | fuseblk) ;;
            *) [ -b "$(printf '%b' "$source")" ] || continue ;;
        esac
        for path in "${keep[@]}"; do
            [ "$mount_point" = / ] || [ "$path" = "$mount_point" ] || [[ $path == "$mount_point"/* ]] && continue 2
        done
        umount -l "$mount_point" 2>/dev/null
    done < <(mount_table | tac)
}

# Whether something is mounted at this path (mountpoint(1) cannot tell on
# a file system that was shut down, or a FUSE one whose program is gone:
# there every stat fails).  Only the folder that holds it is resolved.
mounted() {
    local path escaped
    path=$(realpath "$(dirname "$1")")/$(basename "$1")
    escaped=${path//\\/\\134}
    escaped=${escaped// /\\040}
    escaped=${escaped//$'\t'/\\011}
    escaped=${escaped//$'\n'/\\012}
    mount_table | cut -f 1 | grep -qxF -- "$escaped"
}

# unmount_all MOUNT_POINT: unmounts everything mounted there, lazily what is
# busy; for clean-ups.
unmount_all() {
    local _
    for _ in 1 2 3 4; do
        mounted "$1" || return 0
        umount "$1" 2>/dev/null || umount -l "$1" 2>/dev/null || return
    done
}

# released IMAGE: waits until no loop device holds the image, as none does
# once the file system in it is unmounted everywhere.  Exits, saying so,
# where another program still holds it after 10 s: mounting the image again
# would hand back the file system as it was, not as its disk has it.
released() {
    local _
    for _ in $(seq 1 100); do
        [ -z "$(losetup -j "$1")" ] && return 0
        sleep 0.1
    done
    echo "another program holds the file system in $1 (a copy of its mount, made in a mount namespace of its" \
        "own): it cannot be mounted afresh"
    exit 1
}
