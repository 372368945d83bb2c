#!/usr/bin/env bash
# Runs the Linux and the Windows build (under Wine) on the same heightmaps
# with the same options, and fails unless every output file, standard error
# and exit status agree byte for byte. The heightmaps: the BMP and PNG suites
# beside the project (skipped, saying so, when absent) and generated ones of
# several sizes and depths, in BMP, PNG, JPEG, TIFF and OpenEXR.
#
#   tests/windows_compare.sh LINUX_BUMPNORM WINDOWS_BUMPNORM_EXE [JOBS]
set -euo pipefail

linux="$(realpath "$1")"
windows="$(realpath "$2")"
jobs="${3:-$(nproc 2>/dev/null || echo 2)}"
root="$(cd "$(dirname "$0")/.." && pwd)"
shared="$root/../shared"
wine="${WINE:-$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)}"
[ -x "$wine" ] || wine=/usr/lib/wine/wine64
export WINEPREFIX="${WINEPREFIX:-$(dirname "$windows")/wine}" WINEDEBUG=-all
make_heightmap="$(dirname "$linux")/make_heightmap"

work="$(mktemp -d "${TMPDIR:-/tmp}/bumpnorm-compare-XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in" "$work/linux" "$work/windows"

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

# Generated heightmaps: 8-bit grey and 24-bit BMPs, and 16-bit RGBA PNGs made
# from them with the Linux build.
"$make_heightmap" "$work/in/g-1x1.bmp" 1 1 8 >/dev/null
"$make_heightmap" "$work/in/g-7x3.bmp" 7 3 24 9 >/dev/null
"$make_heightmap" "$work/in/g-301x97.bmp" 301 97 8 40 >/dev/null
"$make_heightmap" "$work/in/g-640x480.bmp" 640 480 24 200 >/dev/null
"$make_heightmap" "$work/in/g-1500x1200.bmp" 1500 1200 8 7 >/dev/null
# Noise: 24-bit BMPs of random bytes from a fixed seed, rows padded.
random_bmp() {
  LC_ALL=C awk -v w="$1" -v h="$2" -v seed="$3" 'function le(v, n,  i) { for (i = 0; i < n; i++) { printf "%c", v % 256; v = int(v / 256) } }
    BEGIN { srand(seed); row = int((w * 3 + 3) / 4) * 4; size = 54 + row * h
      printf "BM"; le(size, 4); le(0, 4); le(54, 4); le(40, 4); le(w, 4); le(h, 4); le(1, 2); le(24, 2)
      le(0, 4); le(row * h, 4); le(2835, 4); le(2835, 4); le(0, 4); le(0, 4)
      for (y = 0; y < h; y++) { for (x = 0; x < row; x++) printf "%c", (x < w * 3 ? int(rand() * 256) : 0) } }' >"$4"
}
random_bmp 257 131 1 "$work/in/g-random-257x131.bmp"
random_bmp 1030 1029 2 "$work/in/g-random-1030x1029.bmp"
"$linux" "$work/in/g-301x97.bmp" 3 "$work/in/g-301x97-rgba16.png" --depth 16 --alpha height
"$linux" "$work/in/g-640x480.bmp" 0.5 "$work/in/g-640x480-rgba16.png" --depth 16 --alpha height
# JPEG, TIFF (deflate, LZW, JPEG-compressed, 16-bit and float) and an
# uncompressed scanline OpenEXR of the same heights, written by Pillow and by
# a few lines of Python here.
if /usr/bin/python3 -c "import PIL.Image, numpy" 2>/dev/null; then
  /usr/bin/python3 - "$work/in/g-301x97.bmp" "$work/in" <<'PY'
import struct, sys
import numpy as np
from PIL import Image
grey = Image.open(sys.argv[1]).convert("L")
out = sys.argv[2] + "/g-301x97-"
grey.save(out + "q90.jpg", quality=90)
grey.convert("RGB").save(out + "rgb-q75.jpg", quality=75)
grey.save(out + "deflate.tif", compression="tiff_adobe_deflate")
grey.convert("RGB").save(out + "lzw.tif", compression="tiff_lzw")
grey.convert("RGB").save(out + "jpeg.tif", compression="jpeg")
heights = np.asarray(grey, dtype=np.float32) / 255.0
Image.fromarray((heights * 65535).astype(np.uint16)).save(out + "16.tif")
Image.fromarray(heights, mode="F").save(out + "f32.tif")
h, w = heights.shape
def attribute(name, kind, value):
    return name.encode() + b"\0" + kind.encode() + b"\0" + struct.pack("<i", len(value)) + value
header = struct.pack("<ii", 20000630, 2)
header += attribute("channels", "chlist", b"Y\0" + struct.pack("<iB3xii", 2, 0, 1, 1) + b"\0")
header += attribute("compression", "compression", b"\0")
window = struct.pack("<iiii", 0, 0, w - 1, h - 1)
header += attribute("dataWindow", "box2i", window) + attribute("displayWindow", "box2i", window)
header += attribute("lineOrder", "lineOrder", b"\0")
header += attribute("pixelAspectRatio", "float", struct.pack("<f", 1))
header += attribute("screenWindowCenter", "v2f", struct.pack("<ff", 0, 0))
header += attribute("screenWindowWidth", "float", struct.pack("<f", 1)) + b"\0"
start = len(header) + 8 * h
rows = [struct.pack("<ii", y, 4 * w) + heights[y].astype("<f4").tobytes() for y in range(h)]
offsets, at = [], start
for row in rows:
    offsets.append(at)
    at += len(row)
with open(out + "float.exr", "wb") as f:
    f.write(header + struct.pack("<%dQ" % h, *offsets) + b"".join(rows))
PY
else
  echo "windows_compare: no Pillow and numpy for /usr/bin/python3: JPEG, TIFF and OpenEXR inputs skipped"
fi

# One line per run: input, bumpiness, extension, options.
list="$work/runs"
: >"$list"
bumpinesses=(1 2 0.25 -3 1e-3 0x1p3 7.5)
n=0
for f in "$work"/in/g-*; do
  for set in "${option_sets[@]}"; do
    echo "$f|${bumpinesses[$((n % ${#bumpinesses[@]}))]}|$set" >>"$list"
    n=$((n + 1))
  done
done
generated=$n
suites=0
for suite in bmpsuite pngsuite; do
  if [ ! -d "$shared/$suite" ]; then
    echo "windows_compare: no $shared/$suite, skipped"
    continue
  fi
  while IFS= read -r f; do
    echo "$f|${bumpinesses[$((n % ${#bumpinesses[@]}))]}|${option_sets[$((n % ${#option_sets[@]}))]}" >>"$list"
    n=$((n + 1))
    suites=$((suites + 1))
  done < <(find "$shared/$suite" -type f \( -name '*.bmp' -o -name '*.png' \) | sort)
done

# Runs line number $1 of the list with both builds; prints a line for each
# difference.
compare_one() {
  local number="$1" line input bumpiness extension options
  line="$(sed -n "${number}p" "$list")"
  IFS='|' read -r input bumpiness extension options <<<"$line"
  local name="out-$number.$extension" status_linux status_windows
  # Relative names, so that both builds print the same messages.
  cp "$input" "$work/linux/in-$number" 2>/dev/null || true
  cp "$input" "$work/windows/in-$number" 2>/dev/null || true
  # shellcheck disable=SC2086
  status_linux=0; (cd "$work/linux" && "$linux" $options "in-$number" "$bumpiness" "$name" >"out-$number.stdout" 2>"out-$number.stderr") || status_linux=$?
  # A failed run of the tool always says why; a failure with nothing on
  # standard error is Wine refusing to start a process under load: try again.
  local attempt
  for attempt in 1 2 3 4 5; do
    # shellcheck disable=SC2086
    status_windows=0; (cd "$work/windows" && "$wine" "$windows" $options "in-$number" "$bumpiness" "$name" >"out-$number.stdout" 2>"out-$number.stderr") || status_windows=$?
    [ "$status_windows" != 0 ] && [ ! -s "$work/windows/out-$number.stderr" ] || break
    sleep 1
  done
  local what="$(basename "$input") $bumpiness $options"
  [ "$status_linux" = "$status_windows" ] || echo "DIFFERS: $what: exit status $status_linux on Linux, $status_windows on Windows: $(head -c 300 "$work/windows/out-$number.stderr")"
  for part in "$name" "out-$number.stdout" "out-$number.stderr"; do
    if [ -e "$work/linux/$part" ] || [ -e "$work/windows/$part" ]; then
      if cmp -s "$work/linux/$part" "$work/windows/$part"; then
        [ "$part" = "$name" ] && echo "SAME"
      else
        echo "DIFFERS: $what: $part"
      fi
    fi
  done
  rm -f "$work/linux/in-$number" "$work"/linux/out-"$number".* "$work/windows/in-$number" "$work"/windows/out-"$number".*
}
export -f compare_one
export list work linux windows wine

# A batch over the generated heightmaps: the same files, byte for byte.
batch_differences=0
for options in "--bumpiness 2" "--bumpiness 0.5 --format png --kernel sobel --depth 16 --threads 3"; do
  rm -rf "$work/batch-linux" "$work/batch-windows"
  # shellcheck disable=SC2086
  (cd "$work" && "$linux" --output-dir batch-linux $options in >/dev/null 2>&1) || true
  # shellcheck disable=SC2086
  (cd "$work" && "$wine" "$windows" --output-dir batch-windows $options in >/dev/null 2>&1) || true
  if [ -z "$(ls -A "$work/batch-linux" 2>/dev/null)" ] || ! diff -r -q "$work/batch-linux" "$work/batch-windows"; then
    echo "DIFFERS: the batch with $options"
    batch_differences=$((batch_differences + 1))
  fi
done

# The check, with and without --json, on the PNG and BMP normal maps of the
# last batch: the same report.
checked="$(cd "$work/batch-linux" && find . -name '*.png' -o -name '*.bmp' | sort | head -n 8)"
for options in "" "--json"; do
  # shellcheck disable=SC2086
  (cd "$work/batch-linux" && "$linux" --check $options $checked >"$work/check-linux" 2>&1) || true
  # shellcheck disable=SC2086
  (cd "$work/batch-linux" && "$wine" "$windows" --check $options $checked >"$work/check-windows" 2>&1) || true
  if [ ! -s "$work/check-linux" ] || ! cmp -s "$work/check-linux" "$work/check-windows"; then
    echo "DIFFERS: --check $options"
    batch_differences=$((batch_differences + 1))
  fi
done

total="$(wc -l <"$list")"
seq 1 "$total" | xargs -P "$jobs" -I{} bash -c 'compare_one {}' >"$work/results"
grep '^DIFFERS' "$work/results" || true
differences="$(($(grep -c '^DIFFERS' "$work/results" || true) + batch_differences))"
outputs="$(grep -c '^SAME' "$work/results" || true)"
echo "windows_compare: $total runs ($generated on generated heightmaps, $suites on the suites), two batches, two checks," \
  "$outputs identical output files, $differences differences"
[ "$differences" = 0 ]
