#!/usr/bin/env bash
# Times whole runs that write a PNG normal map against Pillow's default
# save() of the same normal map (its encode alone, loading left out).
#
#   bench/run_png_bench.sh BUILD_DIR [RUNS]
#
# The heightmap is 8192 x 8192, 8-bit grey: a PNG file when the tool reads
# PNG, else a BMP file (the line "input:" says which). Runs use one processor
# and four (taskset), median of RUNS each; the peak resident memory is of one
# more run. Files stay in the page cache.
set -euo pipefail

build=${1:?usage: run_png_bench.sh BUILD_DIR [RUNS]}
runs=${2:-5}
tool="$build/bumpnorm"
work="$build/bench-data"
python=${PYTHON:-$(command -v /usr/bin/python3 || command -v python3)}
mkdir -p "$work"
if ! "$python" -c 'import PIL' 2>/dev/null; then
    echo "png bench: skipped, Pillow is missing (Debian package python3-pil)"
    exit 0
fi

median() { sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

size=8192
bmp="$work/height-$size-8.bmp"
[ -f "$bmp" ] || "$build/make_heightmap" "$bmp" "$size" "$size" 8 3
png="$work/height-$size-8.png"
[ -f "$png" ] || "$python" -c 'import sys; from PIL import Image; Image.open(sys.argv[1]).save(sys.argv[2])' "$bmp" "$png"
input=$bmp
if "$tool" "$png" 1 "$work/probe.png" >/dev/null 2>&1; then input=$png; fi
"$tool" "$input" 1 "$work/normal.bmp"

# Pillow's encode of the normal map, median of 3, and its file size.
read -r pillowSeconds pillowBytes < <("$python" - "$work/normal.bmp" <<'PY'
import io, sys, time
from PIL import Image
im = Image.open(sys.argv[1]); im.load()
times = []
for _ in range(3):
    out = io.BytesIO(); start = time.perf_counter(); im.save(out, 'PNG'); times.append(time.perf_counter() - start)
print(sorted(times)[1], len(out.getvalue()))
PY
)

run() {  # CPUS -> "median-seconds peak-KB"
    local cpus=$1 times=()
    taskset -c "$cpus" "$tool" "$input" 1 "$work/out.png" >/dev/null  # warm-up
    for ((i = 0; i < runs; i++)); do
        rm -f "$work/out.png"
        local start=$EPOCHREALTIME
        taskset -c "$cpus" "$tool" "$input" 1 "$work/out.png" >/dev/null
        local end=$EPOCHREALTIME
        times+=("$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.6f", b - a}')")
    done
    local stats
    stats=$(mktemp)
    /usr/bin/time -o "$stats" -f '%M' taskset -c "$cpus" "$tool" "$input" 1 "$work/out.png" >/dev/null
    printf '%s %s\n' "$(printf '%s\n' "${times[@]}" | median)" "$(tail -n 1 "$stats")"
    rm -f "$stats"
}

printf 'input: %s\n' "$input"
printf 'Pillow default save (encode alone): %.3f s, %d bytes\n' "$pillowSeconds" "$pillowBytes"
printf '%-12s %10s %12s %10s %8s %9s\n' processors "wall (s)" "bytes" "x Pillow" target "B/px"
for cpus in 0 0-3; do
    read -r wall peak < <(run "$cpus")
    bytes=$(stat -c %s "$work/out.png")
    if [ "$cpus" = 0 ]; then n=1 target=0.333; else n=4 target=0.1; fi
    awk -v n="$n" -v w="$wall" -v b="$bytes" -v p="$pillowSeconds" -v t="$target" -v r="$peak" -v s="$size" \
        'BEGIN {printf "%-12s %10.3f %12d %10.3f %8.3f %9.2f\n", n, w, b, w / p, t, r * 1024 / (s * s)}'
done
[ "$(stat -c %s "$work/out.png")" -le "$pillowBytes" ] && echo "file size: no larger than Pillow's" ||
    echo "file size: LARGER than Pillow's"
rm -f "$work/out.png" "$work/probe.png" "$work/normal.bmp"
