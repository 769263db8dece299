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
