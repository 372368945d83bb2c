#!/usr/bin/env bash
# A batch against single runs through xargs, on the same processors.
#
#   bench/batch_bench.sh BUILD_DIR [COUNT] [SIZE] [PROCESSORS]
#
# COUNT (default 2000) heightmaps of SIZE x SIZE (default 256), 8-bit grey,
# in PNG (Paeth, zlib's default level, as editors save them) and in BMP, are
# converted to normal maps of the same format three ways, pinned to
# PROCESSORS processors (default 4) with taskset:
#   singles 1x1  COUNT single runs of a 1 x 1 picture through xargs -P, whose
#                time is what single runs spend per process;
#   singles      COUNT single runs of the pictures through xargs -P;
#   batch        one run with --output-dir over the folder.
# "removed" is (singles - batch) / (singles 1x1): the share of the
# per-process cost that the batch saves (target: at least 0.75). The three
# are timed in turn, ROUNDS times (default 5), and each time is the median of
# its rounds; outputs are removed before every run, and the inputs stay in
# the page cache. One batch output per format is compared with
# the single run's bytes.
set -euo pipefail

build=${1:?usage: batch_bench.sh BUILD_DIR [COUNT] [SIZE] [PROCESSORS]}
count=${2:-2000}
size=${3:-256}
processors=${4:-4}
rounds=${ROUNDS:-5}
tool="$build/bumpnorm"
maker="$build/make_heightmap"
grey="$build/bench/grey_png"
work="$build/bench-data/batch"
mkdir -p "$work"
cpus="0-$((processors - 1))"

source "$(dirname "$0")/common.sh"

# COUNT copies of a few distinct pictures of one size and format.
makeInputs() {  # folder width height format
    local folder=$1 width=$2 height=$3 format=$4
    [ -f "$folder/done" ] && return
    rm -rf "$folder" && mkdir -p "$folder"
    local kinds=8
    for ((k = 0; k < kinds; k++)); do
        "$maker" "$folder/seed$k.bmp" "$width" "$height" 8 "$((k + 1))"
        [ "$format" = png ] && "$grey" "$folder/seed$k.bmp" "$folder/seed$k.png"
    done
    for ((i = 0; i < count; i++)); do cp "$folder/seed$((i % kinds)).$format" "$folder/h$i.$format"; done
    rm -f "$folder"/seed*
    touch "$folder/done"
}

# One timed run of a command, its outputs cleared before.
timeOnce() {  # out-folder command...
    local out=$1; shift
    rm -rf "$out" && mkdir -p "$out"
    local start=$EPOCHREALTIME
    "$@" >/dev/null 2>&1 || true
    local end=$EPOCHREALTIME
    awk -v a="$start" -v b="$end" 'BEGIN {printf "%.4f", b - a}'
}

# xargs over lines "INPUT 2 OUTPUT", one single run each.
singles() {  # list out-folder
    timeOnce "$2" taskset -c "$cpus" xargs -a "$1" -P "$processors" -L 1 "$tool"
}

echo "batch bench: $count heightmaps of ${size}x$size on $processors processors ($(machineName))"
printf '%-6s %12s %12s %12s %9s %9s\n' format "singles 1x1" singles batch speedup removed
for format in png bmp; do
    tiny="$work/tiny-$format" pictures="$work/$format-$size"
    makeInputs "$tiny" 1 1 "$format"
    makeInputs "$pictures" "$size" "$size" "$format"
    cat "$tiny"/* "$pictures"/* > /dev/null
    out="$work/out"
    tinyList="$work/tiny-$format.list" list="$work/$format.list"
    for ((i = 0; i < count; i++)); do echo "$tiny/h$i.$format 2 $out/h$i.$format"; done > "$tinyList"
    for ((i = 0; i < count; i++)); do echo "$pictures/h$i.$format 2 $out/h$i.$format"; done > "$list"
    # The three side by side, ROUNDS times, so that a change in the machine's
    # load reaches all three alike; the median of each.
    tinyTimes=() singleTimes=() batchTimes=()
    for ((r = 0; r < rounds; r++)); do
        tinyTimes+=("$(singles "$tinyList" "$out")")
        singleTimes+=("$(singles "$list" "$out")")
        batchTimes+=("$(timeOnce "$out" taskset -c "$cpus" "$tool" --output-dir "$out" --suffix "" --bumpiness 2 "$pictures")")
    done
    perProcess=$(printf '%s\n' "${tinyTimes[@]}" | median)
    single=$(printf '%s\n' "${singleTimes[@]}" | median)
    batch=$(printf '%s\n' "${batchTimes[@]}" | median)
    "$tool" "$pictures/h1.$format" 2 "$work/single.$format"
    cmp -s "$work/single.$format" "$out/h1.$format" || { echo "batch bench: the batch's bytes differ"; exit 1; }
    rm -rf "$out" "$work/single.$format"
    awk -v f="$format" -v t="$perProcess" -v s="$single" -v b="$batch" \
        'BEGIN {printf "%-6s %11.3fs %11.3fs %11.3fs %8.2fx %9.2f\n", f, t, s, b, s / b, (s - b) / t}'
done
