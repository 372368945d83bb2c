#!/usr/bin/env bash
# Engine textures against PNG: whole runs of bumpnorm from a SIZE x SIZE
# (default 8192) 16-bit terrain heightmap (the 8-bit terrain of
# make_heightmap with noisy low bytes, as terrain exports have) to a KTX2
# file of BC5 blocks with the full mip chain, and to a PNG normal map, both on
# 4 processors (taskset). Also the KTX2 run with zstd, the DDS run, the BC5
# file without mips, and the peak resident memory of each. Each time is the
# median of RUNS runs (default 5) after a warm-up; the files stay in the page
# cache. The target is printed as a ratio: at most 1 meets it.
#
#   bench/texture_bench.sh BUILD_DIR [RUNS] [SIZE]
set -euo pipefail

build=${1:?usage: texture_bench.sh BUILD_DIR [RUNS] [SIZE]}
runs=${2:-5}
size=${3:-8192}
tool="$build/bumpnorm"
maker="$build/make_heightmap"
work="$build/bench-data"
mkdir -p "$work"
python=${PYTHON:-/usr/bin/python3}
if ! "$python" -c 'import PIL' 2>/dev/null; then
    echo "texture bench: skipped, Pillow is missing to make the 16-bit heightmap (Debian package python3-pil)"
    exit 0
fi

source "$(dirname "$0")/common.sh"

height16="$work/texture-height-$size-16.png"
if [ ! -f "$height16" ]; then
    grey="$work/texture-height-$size-8.bmp"
    [ -f "$grey" ] || "$maker" "$grey" "$size" "$size" 8 3
    "$python" - "$grey" "$height16" <<'PY'
import os, sys
from PIL import Image
grey = Image.open(sys.argv[1]).convert("L")
high = grey.tobytes()
wide = bytearray(2 * len(high))
wide[1::2] = high                 # I;16 is little-endian: the high byte second
wide[0::2] = os.urandom(len(high))
Image.frombytes("I;16", grey.size, bytes(wide)).save(sys.argv[2])
PY
fi
cat "$height16" >/dev/null

printf 'machine: %s, %s processors; %d x %d 16-bit terrain; %s\n' \
    "$(machineName)" "$(nproc)" "$size" "$size" "$(date -u +%Y-%m-%d)"
printf '%-34s %9s %12s %9s\n' "run on 4 processors" "wall (s)" "file bytes" "peak MB"
declare -A wall
run() {
    local name=$1 out=$2; shift 2
    wall[$name]=$(wallTime "$runs" "$out" taskset -c 0-3 "$tool" "$height16" 4 "$out" "$@")
    local peak
    peak=$(peakKilobytes taskset -c 0-3 "$tool" "$height16" 4 "$out" "$@")
    printf '%-34s %9.3f %12d %9.1f\n' "$name" "${wall[$name]}" "$(stat -c %s "$out")" "$(awk -v k="$peak" 'BEGIN {print k / 1024}')"
    rm -f "$out"
}
run "PNG" "$work/texture-normal.png"
run "KTX2 BC5, full chain" "$work/texture-normal.ktx2"
run "KTX2 BC5, full chain, zstd" "$work/texture-normal.ktx2" --zstd
run "DDS BC5, full chain" "$work/texture-normal.dds"
run "DDS BC5, base level only" "$work/texture-normal.dds" --mips 1
run "DDS RGBA8, full chain" "$work/texture-normal.dds" --compression none

echo
echo "targets (ratio: measured / allowed; at most 1 meets the target)"
awk -v k="${wall[KTX2 BC5, full chain]}" -v p="${wall[PNG]}" 'BEGIN {
    printf "  %-58s %7.3f  (%.3f s against %.3f s)\n", "KTX2 BC5 with the full chain / the same run to PNG", k / p, k, p }'
