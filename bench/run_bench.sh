#!/usr/bin/env bash
# Times whole runs of bumpnorm against the cost of copying the same file.
#
#   bench/run_bench.sh BUILD_DIR [RUNS]
#
# For each heightmap size and depth it prints the median wall time of RUNS
# runs at 8192 x 8192, and proportionally more of the smaller ones (after a
# warm-up each) with one thread (pinned to one processor) and with
# all processors, the ratio to the copy floor (dd of the heightmap to a new
# file, the same bytes read and written), the throughput and the peak
# resident memory per pixel. "net Mpx/s" leaves out the fixed cost of a run,
# measured on a 1 x 1 heightmap, to show how the cost grows with the picture.
# Outputs are removed before every run, so each
# run writes a new file, as a pipeline does. Files stay in the page cache.
set -euo pipefail

build=${1:?usage: run_bench.sh BUILD_DIR [RUNS]}
runs=${2:-9}
tool="$build/bumpnorm"
maker="$build/make_heightmap"
work="$build/bench-data"
mkdir -p "$work"
cpus=$(nproc)

source "$(dirname "$0")/common.sh"


# Median wall time in seconds over COUNT runs, then the peak RSS in KB of one
# more run.
measure() {
    local count=$1 out=$2
    wallTime "$@" | tr '\n' ' '
    shift 2
    peakKilobytes "$@"
}

# The command line of a run with one thread (pinned to one processor) or
# with all, into the array `run`.
runWith() {
    if [ "$1" = 1 ]; then run=(taskset -c 0 "$tool"); else run=("$tool"); fi
}

# What a run costs whatever the picture's size (starting the process,
# creating the output file): a run on a 1 x 1 heightmap.
tiny="$work/height-1-24.bmp"
[ -f "$tiny" ] || "$maker" "$tiny" 1 1 24 0
declare -A fixed
for mode in 1 all; do
    runWith "$mode"
    read -r fixed[$mode] _ < <(measure $((runs * 8)) "$work/out.bmp" "${run[@]}" "$tiny" 1 "$work/out.bmp")
done

printf 'machine: %s, %s processors\n' "$(machineName)" "$cpus"
printf 'fixed cost of a run (1 x 1 heightmap): %.4f s with 1 thread, %.4f s with all\n' "${fixed[1]}" "${fixed[all]}"
printf '%-11s %5s %-9s %10s %10s %8s %9s %9s %9s\n' size bits threads "wall (s)" "floor (s)" ratio "Mpx/s" "net Mpx/s" "B/px"
for size in 1024 4096 8192; do
    for bits in 24 8; do
        input="$work/height-$size-$bits.bmp"
        [ -f "$input" ] || "$maker" "$input" "$size" "$size" "$bits" 3
        cat "$input" >/dev/null
        pixels=$((size * size))
        # Short runs vary more from run to run: more of them.
        count=$((runs * 8192 / size))
        read -r floor _ < <(measure $count "$work/copy.bmp" dd if="$input" of="$work/copy.bmp" bs=1M)
        for mode in 1 all; do
            runWith "$mode"
            read -r wall peak < <(measure $count "$work/out.bmp" "${run[@]}" "$input" 1 "$work/out.bmp")
            awk -v s="$size" -v b="$bits" -v m="$mode" -v w="$wall" -v f="$floor" -v p="$pixels" -v r="$peak" \
                -v x="${fixed[$mode]}" 'BEGIN {printf "%-11s %5d %-9s %10.4f %10.4f %8.2f %9.1f %9.1f %9.2f\n",
                    s "x" s, b, m, w, f, w / f, p / w / 1e6, p / (w - x) / 1e6, r * 1024 / p}'
        done
    done
done
rm -f "$work/out.bmp" "$work/copy.bmp"
