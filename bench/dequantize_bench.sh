#!/usr/bin/env bash
# --dequantize: the error ratios on synthetic terrains (dequantize_bench),
# then an 8192 x 8192 smooth 8-bit PNG heightmap (RGB, and the same as 8-bit
# grey) to PNG on 4 processors with and without the option, and the peak
# memory of each run.
#
#   bench/dequantize_bench.sh BUILD_DIR [RUNS] [SIZE]
set -euo pipefail

build=${1:?usage: dequantize_bench.sh BUILD_DIR [RUNS] [SIZE]}
runs=${2:-3}
size=${3:-8192}
tool="$build/bumpnorm"
work="$build/bench-data"
mkdir -p "$work"
source "$(dirname "$0")/common.sh"

"$build/bench/dequantize_bench" || echo "dequantize_bench: a target was missed"

input="$work/terrain-$size.png"
[ -f "$input" ] || "$build/bench/dequantize_bench" --write "$input" "$size"
cat "$input" >/dev/null
grey="$work/terrain-$size-grey.png"
[ -f "$grey" ] || "$build/bench/grey_png" "$input" "$grey"
cat "$grey" >/dev/null
out="$work/dequantize-out.png"
printf 'machine: %s; %d x %d smooth terrain, PNG to PNG, 4 processors, median of %d\n' \
    "$(machineName)" "$size" "$size" "$runs"
for heightmap in "$input" "$grey"; do
    plain=$(wallTime "$runs" "$out" taskset -c 0-3 "$tool" "$heightmap" 1 "$out")
    rebuilt=$(wallTime "$runs" "$out" taskset -c 0-3 "$tool" --dequantize "$heightmap" 1 "$out")
    plainKb=$(peakKilobytes taskset -c 0-3 "$tool" "$heightmap" 1 "$out")
    rebuiltKb=$(peakKilobytes taskset -c 0-3 "$tool" --dequantize "$heightmap" 1 "$out")
    rm -f "$out"
    awk -v p="$plain" -v r="$rebuilt" -v pk="$plainKb" -v rk="$rebuiltKb" \
        -v kind="$([ "$heightmap" = "$grey" ] && echo "8-bit grey PNG" || echo "RGB PNG")" 'BEGIN {
        printf "%s:\n", kind
        printf "  without --dequantize: %.3f s, %.0f MiB peak\n", p, pk / 1024
        printf "  with --dequantize:    %.3f s, %.0f MiB peak\n", r, rk / 1024
        printf "  time ratio: %.2fx  target <= 3.00x  %s\n", r / p, (r / p <= 3 ? "met" : "MISSED")
    }'
done
