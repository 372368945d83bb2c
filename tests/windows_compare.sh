#!/usr/bin/env bash
# Runs the Linux and the Windows build (under Wine) on the same heightmaps
# with the same options, and fails unless every output file, standard error
# and exit status agree byte for byte. The heightmaps: the BMP and PNG suites
# beside the project (skipped, saying so, when absent) and generated ones of
# several sizes and depths, in BMP, PNG, JPEG, TIFF and OpenEXR. Then two
# batches over the generated heightmaps (the same files) and --check, with
# and without --json, on normal maps (the same report). The machinery, shared
# with tests/compare_builds.sh (two native builds), is tests/compare_common.sh.
#
#   tests/windows_compare.sh LINUX_BUMPNORM WINDOWS_BUMPNORM_EXE [JOBS]
set -euo pipefail

linux="$(realpath "$1")"
windows="$(realpath "$2")"
jobs="${3:-$(nproc 2>/dev/null || echo 2)}"
wine="${WINE:-$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)}"
[ -x "$wine" ] || wine=/usr/lib/wine/wine64
export WINEPREFIX="${WINEPREFIX:-$(dirname "$windows")/wine}" WINEDEBUG=-all

compare_name=windows_compare
label_a=Linux
label_b=Windows
reference="$linux"
make_heightmap="$(dirname "$linux")/make_heightmap"
# Each build is run in the run's folder, with the redirections set.
runner_a() { "$linux" "$@"; }
runner_b() { "$wine" "$windows" "$@"; }
# A failed run of the tool always says why; a failure with nothing on standard
# error is Wine refusing to start a process under load: try again.
retries_b=5
export linux windows wine
# shellcheck source=tests/compare_common.sh
source "$(dirname "$0")/compare_common.sh"

# Option sets, taken in turn by the suite files and all of them by the
# generated heightmaps; each names the output's extension first.
option_sets=(
  "bmp|"
  "png|"
  "bmp|--kernel sobel --edges clamp"
  "png|--kernel scharr --y-down --height luma --depth 16"
  "png|--height max --invert --alpha height"
  "bmp|--height green --invert --threads 3"
  "png|--height alpha --edges clamp --depth 16 --alpha height"
  "png|--format png --kernel sobel --height blue --threads 2"
  "dds|--mips all"
  "ktx2|--zstd --mips 3 --dequantize"
  "dds|--dds-legacy --kernel sobel --dequantize"
)

compare_start
make_generated_heightmaps
add_generated_runs
add_suite_runs 1
table_runs=$run_count

# Two batches over the generated heightmaps: the same files, byte for byte
# (their messages are not compared).
copy_in="cp -r $(printf %q "$work/in") in"
run_flags=no-messages add_run 0 "$copy_in" "" --output-dir batch --bumpiness 2 in
run_flags=no-messages add_run 0 "$copy_in" "" --output-dir batch --bumpiness 0.5 --format png --kernel sobel \
  --depth 16 --threads 3 in

# The check, with and without --json, on eight PNG normal maps of the second
# batch (made by the Linux build): the same report.
mkdir -p "$work/maps"
(cd "$work" && "$linux" --output-dir maps --bumpiness 0.5 --format png --kernel sobel --depth 16 --threads 3 in \
  >/dev/null 2>&1) || true
mapfile -t checked < <(cd "$work/maps" && find . -name '*.png' -printf '%P\n' | LC_ALL=C sort | head -n 8)
copy_maps="cp $(printf '%q ' "${checked[@]/#/$work/maps/}") ."
add_run '*' "$copy_maps" "" --check "${checked[@]}"
add_run '*' "$copy_maps" "" --check --json "${checked[@]}"

compare_all
cat "$work/report"
echo "windows_compare: $table_runs runs ($generated on generated heightmaps, $suites on the suites), two batches, two checks," \
  "$outputs identical output files, $failed differences"
[ "$failed" = 0 ]
