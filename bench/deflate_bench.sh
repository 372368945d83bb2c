#!/usr/bin/env bash
# The PNG writer's deflaters side by side on normal maps: libdeflate (level
# 1, the writer's choice under 1 MiB of scanlines), zlib (level 1, the
# choice before it) and ISA-L (level 2, the choice for larger pictures), all
# unfiltered, in memory, on one processor (taskset), each deflating the
# picture as one band; then the writer's own choice for the large map on 4
# processors. Maps: 256 x 256 (the batch's size) and SIZE x SIZE (default
# 8192), each on smooth ground and with noise. Times are medians
# (png_write_bench); figures are ratios to libdeflate's time and size.
#
#   bench/deflate_bench.sh BUILD_DIR [RUNS] [SIZE]
set -euo pipefail

build=${1:?usage: deflate_bench.sh BUILD_DIR [RUNS] [SIZE]}
runs=${2:-5}
size=${3:-8192}
tool="$build/bumpnorm"
maker="$build/make_heightmap"
writer="$build/bench/png_write_bench"
work="$build/bench-data"
mkdir -p "$work"
source "$(dirname "$0")/common.sh"
[ -x "$writer" ] || { echo "deflate_bench: no $writer (configure with -DBUMPNORM_BENCH=ON)"; exit 1; }

printf 'machine: %s, %s processors; %s\n' "$(machineName)" "$(nproc)" "$(date -u +%Y-%m-%d)"
printf '%-20s %-26s %10s %12s %8s %8s\n' map deflater "time (s)" bytes "time x" "size x"
for n in 256 "$size"; do
    for noise in 0 3; do
        normal="$work/deflate-normal-$n-$noise.bmp"
        if [ ! -f "$normal" ]; then
            "$maker" "$work/deflate-height.bmp" "$n" "$n" 24 "$noise"
            "$tool" "$work/deflate-height.bmp" 1 "$normal"
            rm -f "$work/deflate-height.bmp"
        fi
        # Small maps repeat more: their times are a millisecond or two.
        count=$runs; [ "$n" -le 1024 ] && count=$((runs * 100))
        taskset -c 0 "$writer" "$normal" 1 "$count" libdeflate:1:default:none zlib:1:default:none:"$n" \
            isal:2:default:none:"$n" |
            awk -v map="$n x $n $([ "$noise" = 0 ] && echo smooth || echo noise)" '
                { name[NR] = $1; t[NR] = $4; b[NR] = $6 }
                END { for (i = 1; i <= NR; ++i)
                    printf "%-20s %-26s %10.5f %12d %8.2f %8.3f\n", map, name[i], t[i], b[i], t[i] / t[1], b[i] / b[1] }'
    done
done
echo "the writer's choice for $size x $size (ISA-L on the bands, 4 processors):"
taskset -c 0-3 "$writer" "$work/deflate-normal-$size-3.bmp" 0 "$runs" auto:-1:default:none
