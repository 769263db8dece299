# What the benchmark scripts share, sourced by each: the time of one run and
# the median of many.

# Microseconds taken by one run of the command, from bash's own clock.
elapsed_us() {
    local start=$EPOCHREALTIME
    "$@" >/dev/null
    local end=$EPOCHREALTIME
    echo $(( (${end/./} - ${start/./}) ))
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
