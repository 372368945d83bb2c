#!/usr/bin/env bash
# PNG runs against the usual peer: Python's Pillow (Debian python3-pil),
# timed in the same run on the same pictures.
#
#   bench/png_bench.sh BUILD_DIR [RUNS] [SIZE]
#
# The input is a SIZE x SIZE (default 8192) 8-bit grey PNG heightmap, and a
# 16-bit one with the same terrain and noisy low bytes, as real terrain
# exports have. For each it times whole runs of bumpnorm to a PNG normal map
# on 1 and on 4 processors (taskset), the file size and the peak resident
# memory per pixel, and Pillow's default save() of the same normal map
# (encode alone: the picture is loaded before the clock starts) and Pillow's
# decode of each heightmap. Each time is the median of RUNS runs (default 5)
# after a warm-up; the files stay in the page cache.
set -euo pipefail

build=${1:?usage: png_bench.sh BUILD_DIR [RUNS] [SIZE]}
runs=${2:-5}
size=${3:-8192}
tool="$build/bumpnorm"
maker="$build/make_heightmap"
work="$build/bench-data"
mkdir -p "$work"
python=/usr/bin/python3
"$python" -c 'import PIL' 2>/dev/null || { echo "png_bench: needs Debian's python3-pil" >&2; exit 1; }

source "$(dirname "$0")/common.sh"

height8="$work/png-height-$size-8.png"
height16="$work/png-height-$size-16.png"
if [ ! -f "$height8" ] || [ ! -f "$height16" ]; then
    grey="$work/png-height-$size-8.bmp"
    [ -f "$grey" ] || "$maker" "$grey" "$size" "$size" 8 3
    "$python" - "$grey" "$height8" "$height16" <<'PY'
import os, sys
from PIL import Image
grey = Image.open(sys.argv[1]).convert("L")
grey.save(sys.argv[2])
high = grey.tobytes()
wide = bytearray(2 * len(high))
wide[1::2] = high                 # I;16 is little-endian: the high byte second
wide[0::2] = os.urandom(len(high))
Image.frombytes("I;16", grey.size, bytes(wide)).save(sys.argv[3])
PY
fi
cat "$height8" "$height16" >/dev/null

# Pillow: decode of each heightmap, default save() of our normal map.
reference="$work/png-normal-reference.bmp"
"$tool" "$height8" 1 "$reference"
read -r pillowEncode pillowSize pillowDecode8 pillowDecode16 < <("$python" - "$reference" "$height8" "$height16" "$runs" "$work/pillow.png" <<'PY'
import os, statistics, sys, time
from PIL import Image
normal, h8, h16, runs, out = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
def timed(action):
    action()
    spans = []
    for _ in range(runs):
        start = time.perf_counter(); action(); spans.append(time.perf_counter() - start)
    return statistics.median(spans)
picture = Image.open(normal); picture.load()
encode = timed(lambda: picture.save(out))
decode8 = timed(lambda: Image.open(h8).load())
decode16 = timed(lambda: Image.open(h16).load())
print(encode, os.path.getsize(out), decode8, decode16)
PY
)
rm -f "$work/pillow.png"

pixels=$((size * size))
printf 'machine: %s, %s processors; %d x %d\n' \
    "$(machineName)" "$(nproc)" "$size" "$size"
printf "Pillow: encode of the normal map %.3f s, %d bytes; decode 8-bit %.3f s, 16-bit %.3f s\n" \
    "$pillowEncode" "$pillowSize" "$pillowDecode8" "$pillowDecode16"
printf '%-8s %-10s %9s %14s %12s %12s %9s\n' input processors "wall (s)" "/ Pillow enc." "file bytes" "/ Pillow" "B/px"
declare -A wall
for bits in 8 16; do
    input=$height8; [ "$bits" = 16 ] && input=$height16
    for cpus in 1 4; do
        cpuList=0; [ "$cpus" = 4 ] && cpuList=0-3
        out="$work/png-normal.png"
        wall[$bits-$cpus]=$(wallTime "$runs" "$out" taskset -c "$cpuList" "$tool" "$input" 1 "$out")
        peak=$(peakKilobytes taskset -c "$cpuList" "$tool" "$input" 1 "$out")
        bytes=$(stat -c %s "$out")
        rm -f "$out"
        awk -v b="$bits" -v c="$cpus" -v w="${wall[$bits-$cpus]}" -v e="$pillowEncode" -v s="$bytes" \
            -v ps="$pillowSize" -v r="$peak" -v p="$pixels" 'BEGIN {
                printf "%-8s %-10s %9.3f %14.3f %12d %12.3f %9.2f\n", b "-bit", c, w, w / e, s, s / ps, r * 1024 / p}'
    done
done
awk -v w8="${wall[8-4]}" -v w16="${wall[16-4]}" -v d8="$pillowDecode8" -v d16="$pillowDecode16" 'BEGIN {
    extra = d16 - d8
    printf "16-bit run on 4 processors: %.3f s against 1.3 x the 8-bit run plus the extra decode (%.3f s): ratio %.2f\n",
        w16, extra, w16 / (1.3 * w8 + extra) }'
