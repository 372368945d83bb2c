#!/usr/bin/env bash
# Whole runs with every combination of kernel, edges, y-down, height channel
# and invert against the same run without options, on 4 processors.
#
#   bench/options_bench.sh BUILD_DIR [RUNS] [SIZE] [bmp|png|both]
#
# Two inputs: a 24-bit BMP heightmap written as a BMP normal map (every
# height channel but alpha, which a 24-bit BMP does not store), and an RGBA
# PNG heightmap written as a PNG normal map (every channel). Prints each
# combination's median wall time of RUNS runs (default 3) and its ratio to
# the run without options timed right after it, then the largest ratio of
# each input.
set -euo pipefail

build=${1:?usage: options_bench.sh BUILD_DIR [RUNS] [SIZE]}
runs=${2:-3}
size=${3:-8192}
which=${4:-both}
tool="$build/bumpnorm"
maker="$build/make_heightmap"
work="$build/bench-data"
mkdir -p "$work"
python=/usr/bin/python3

source "$(dirname "$0")/common.sh"
bmp="$work/height-$size-24.bmp"
[ -f "$bmp" ] || "$maker" "$bmp" "$size" "$size" 24 3
rgba="$work/height-$size-rgba.png"
if [ ! -f "$rgba" ]; then
    "$python" - "$bmp" "$rgba" <<'PY'
import sys
from PIL import Image
rgb = Image.open(sys.argv[1]).convert("RGB")
r, g, b = rgb.split()
Image.merge("RGBA", (r, g.rotate(90), b.transpose(Image.FLIP_LEFT_RIGHT), r.rotate(180))).save(sys.argv[2])
PY
fi
cat "$bmp" "$rgba" >/dev/null

printf 'machine: %s; %d x %d, 4 processors\n' \
    "$(machineName)" "$size" "$size"
inputs=("$bmp" "$rgba")
[ "$which" = bmp ] && inputs=("$bmp")
[ "$which" = png ] && inputs=("$rgba")
for input in "${inputs[@]}"; do
    out="$work/options-out.bmp"; channels="red green blue luma max"
    if [ "$input" = "$rgba" ]; then out="$work/options-out.png"; channels="red green blue alpha luma max"; fi
    base=$(wallTime "$runs" "$out" taskset -c 0-3 "$tool" "$input" 1 "$out")
    printf '%s -> %s: %.3f s without options\n' "${input##*/}" "${out##*.}" "$base"
    worst=0
    for kernel in central sobel scharr; do
        for edges in wrap clamp; do
            for ydown in "" --y-down; do
                for height in $channels; do
                    for invert in "" --invert; do
                        options=(--kernel "$kernel" --edges "$edges" --height "$height" $ydown $invert)
                        t=$(wallTime "$runs" "$out" taskset -c 0-3 "$tool" "${options[@]}" "$input" 1 "$out")
                        # The run without options again, right beside it: the
                        # machine's load drifts more than the options cost.
                        b=$(wallTime "$runs" "$out" taskset -c 0-3 "$tool" "$input" 1 "$out")
                        ratio=$(awk -v t="$t" -v b="$b" 'BEGIN {printf "%.2f", t / b}')
                        worst=$(awk -v r="$ratio" -v w="$worst" 'BEGIN {print (r > w) ? r : w}')
                        printf '  %-60s %7.3f s %6s\n' "${options[*]}" "$t" "$ratio"
                    done
                done
            done
        done
    done
    printf '%s: largest ratio %s\n' "${input##*/}" "$worst"
done
