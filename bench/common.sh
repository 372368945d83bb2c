# Helpers shared by the benchmark scripts; sourced, never run.

# The median of the numbers on standard input, one a line.
median() { sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

# The peak resident memory in KB of one run of the command.
peakKilobytes() {
    local stats
    stats=$(mktemp)
    /usr/bin/time -o "$stats" -f '%M' "$@" >/dev/null 2>&1 || true
    tail -n 1 "$stats"
    rm -f "$stats"
}

# Median wall time in seconds of COUNT runs of the command after a warm-up,
# each writing a new OUT: only the command itself is inside the timed span.
wallTime() {
    local count=$1 out=$2; shift 2
    rm -f "$out"; "$@" >/dev/null 2>&1 || true
    local times=()
    for ((i = 0; i < count; i++)); do
        rm -f "$out"
        local start=$EPOCHREALTIME
        "$@" >/dev/null 2>&1 || true
        local end=$EPOCHREALTIME
        times+=("$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.6f", b - a}')")
    done
    rm -f "$out"
    printf '%s\n' "${times[@]}" | median
}

# The processor's model name.
machineName() { lscpu | awk -F: '/Model name/ {gsub(/^ +/, "", $2); print $2; exit}'; }

# The Python that makes the benchmarks' 16-bit heightmaps (Pillow, NumPy).
python=${PYTHON:-/usr/bin/python3}

# Ends the calling script with a line saying it was skipped when Pillow is
# missing: requirePillow BENCH [WHY].
requirePillow() {
    if ! "$python" -c 'import PIL' 2>/dev/null; then
        echo "$1 bench: skipped, Pillow is missing${2:+ $2} (Debian package python3-pil)"
        exit 0
    fi
}

# The noisy 16-bit heightmap: make_heightmap's 8-bit terrain (noise 3) as
# the high bytes, random low bytes, as terrain exports with noise have.
# noisyHeightmap16 MAKER SIZE GREY_BMP OUT16 [OUT8]: OUT8, if given, gets the
# 8-bit terrain as a PNG too.
noisyHeightmap16() {
    local maker=$1 size=$2 grey=$3 out16=$4 out8=${5:-}
    [ -f "$grey" ] || "$maker" "$grey" "$size" "$size" 8 3
    "$python" - "$grey" "$out16" "$out8" <<'PY'
import os, sys
from PIL import Image
grey = Image.open(sys.argv[1]).convert("L")
if sys.argv[3]:
    grey.save(sys.argv[3])
high = grey.tobytes()
wide = bytearray(2 * len(high))
wide[1::2] = high                 # I;16 is little-endian: the high byte second
wide[0::2] = os.urandom(len(high))
Image.frombytes("I;16", grey.size, bytes(wide)).save(sys.argv[2])
PY
}
