#!/usr/bin/env bash
# Whole-process benchmark: sidefold against `dd bs=2M` on the same image,
# alternating them, for a full-size image and a header-only one.  Two dd
# runs are timed: plain (its data may still be in memory when it ends) and
# with conv=fsync (flushed to stable storage, as sidefold's output is, but
# without a safe replacement).  Prints the median wall times, the ratios
# and the peak resident memory.
#   usage: bench/process.sh [build-folder] [runs]
set -euo pipefail
. "$(dirname "$0")/timing.sh"
build=${1:-build}
runs=${2:-41}
tool="$build/sidefold"
[ -x "$tool" ] && [ -x "$build/make_sample" ] || { echo "build first: cmake --build $build"; exit 1; }
tool=$(cd "$(dirname "$tool")" && pwd)/sidefold
make_sample=$(cd "$build" && pwd)/make_sample

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$make_sample" full.d88 1640688
"$make_sample" header.d88 688



printf '%-12s %14s %14s %8s %20s %8s\n' image "sidefold (ms)" "dd bs=2M (ms)" ratio "dd conv=fsync (ms)" ratio
for image in full.d88 header.d88; do
    for _ in 1 2 3 4 5; do  # warm-up
        "$tool" "$image" out.d88 >/dev/null
        dd if="$image" of=dd.d88 bs=2M status=none
        dd if="$image" of=dd.d88 bs=2M conv=fsync status=none
    done
    : >tool.times
    : >dd.times
    : >fsync.times
    for _ in $(seq "$runs"); do
        elapsed_us "$tool" "$image" out.d88 >>tool.times
        elapsed_us dd if="$image" of=dd.d88 bs=2M status=none >>dd.times
        elapsed_us dd if="$image" of=dd.d88 bs=2M conv=fsync status=none >>fsync.times
    done
    t=$(median <tool.times)
    d=$(median <dd.times)
    f=$(median <fsync.times)
    awk -v i="$image" -v t="$t" -v d="$d" -v f="$f" \
        'BEGIN { printf "%-12s %14.3f %14.3f %8.2f %20.3f %8.2f\n", i, t / 1000, d / 1000, t / d, f / 1000, t / f }'
done

if [ -x /usr/bin/time ]; then
    peak=$(/usr/bin/time -f %M "$tool" full.d88 out.d88 2>&1 >/dev/null)
    dd_peak=$(/usr/bin/time -f %M dd if=full.d88 of=dd.d88 bs=2M status=none 2>&1)
    awk -v p="$peak" -v d="$dd_peak" 'BEGIN { printf "peak resident memory, full-size image: sidefold %.2f MiB, dd %.2f MiB\n", p / 1024, d / 1024 }'
else
    echo "peak resident memory: /usr/bin/time not found (apt-get install time)"
fi
echo "($runs runs each, alternating, after 5 warm-up runs; $(nproc) cores; $(date -u +%Y-%m-%d))"
