# shellcheck shell=bash
# shellcheck disable=SC2154 # compare_name, reference, jobs and the rest: set by the sourcing script
# The part of the build comparisons that tests/windows_compare.sh (the Linux
# build against the Windows one under Wine) and tests/compare_builds.sh (any
# two native builds) share; sourced by them, not run.
#
# A run is one command line given to both builds in turn, in the same fresh
# folder: the folder is made, filled by the run's setup, the build runs there,
# the folder is set aside, and the same again for the other build. So every
# path a message may print is the same for both, and the comparison is of the
# whole folder afterwards (every file's bytes, type and mode: the outputs, and
# an input rewritten in place), standard output, standard error and the exit
# status. Runs go in parallel over $jobs.
#
# The sourcing script sets
#   compare_name      the prefix of its lines (windows_compare, compare)
#   label_a, label_b  the builds' names in messages (Linux and Windows, A and B)
#   reference         a native bumpnorm, which makes the generated inputs
#   make_heightmap    the make_heightmap example program
#   jobs              the runs at once
#   option_sets       the table: "EXTENSION|OPTIONS" (see add_table_run)
# and defines runner_a and runner_b, each running one build with the
# arguments given, in the folder and with the redirections set by the caller:
#   runner_b() { "$wine" "$windows" "$@"; }
# exporting what they use (export linux windows wine). Optionally:
#   retries_a, retries_b   attempts at a run that fails with nothing on
#                          standard error (Wine refusing to start a process
#                          under load; default 1: no retry)
#   compare_timeout        seconds a run of one build may take before it is
#                          killed and reported (default: no limit)
# and COMPARE_KEEP=DIR in the environment keeps the folders of the runs that
# differ in DIR/NUMBER.{a,b}.
#
# Then: compare_start; make_generated_heightmaps; add_generated_runs;
# add_suite_runs N; add_run ...; compare_all; compare_report.

compare_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
shared="$compare_root/../shared"

# The bumpiness words that the table's runs take in turn.
bumpinesses=(1 2 0.25 -3 1e-3 0x1p3 7.5)

# Makes the scratch folder: $work/in for the generated heightmaps, $work/runs
# for the runs, $work/r where they happen and $work/results.
compare_start() {
  work="$(mktemp -d "${TMPDIR:-/tmp}/bumpnorm-compare-XXXXXX")"
  # A run may leave a folder without write permission (the unwritable output
  # folder): given back before the removal.
  trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT
  mkdir -p "$work/in" "$work/runs" "$work/r" "$work/results"
  run_count=0
  table_n=0
  generated=0
  suites=0
  # shellcheck disable=SC2034 # for the scripts' summaries
  started=$SECONDS
}

# Generated heightmaps in $work/in, all named g-*: 8-bit grey and 24-bit
# BMPs, noise, 16-bit RGBA PNGs made from them with the reference build, and
# (with Pillow and numpy) JPEG, TIFF and OpenEXR files of the same heights.
make_generated_heightmaps() {
  "$make_heightmap" "$work/in/g-1x1.bmp" 1 1 8 >/dev/null
  "$make_heightmap" "$work/in/g-7x3.bmp" 7 3 24 9 >/dev/null
  "$make_heightmap" "$work/in/g-301x97.bmp" 301 97 8 40 >/dev/null
  "$make_heightmap" "$work/in/g-640x480.bmp" 640 480 24 200 >/dev/null
  "$make_heightmap" "$work/in/g-1500x1200.bmp" 1500 1200 8 7 >/dev/null
  random_bmp 257 131 1 "$work/in/g-random-257x131.bmp"
  random_bmp 1030 1029 2 "$work/in/g-random-1030x1029.bmp"
  "$reference" "$work/in/g-301x97.bmp" 3 "$work/in/g-301x97-rgba16.png" --depth 16 --alpha height
  "$reference" "$work/in/g-640x480.bmp" 0.5 "$work/in/g-640x480-rgba16.png" --depth 16 --alpha height
  # JPEG, TIFF (deflate, LZW, JPEG-compressed, 16-bit and float) and an
  # uncompressed scanline OpenEXR of the same heights, written by Pillow and
  # by a few lines of Python here.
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
    echo "$compare_name: no Pillow and numpy for /usr/bin/python3: JPEG, TIFF and OpenEXR inputs skipped"
  fi
}

# Noise: a 24-bit BMP of random bytes from a fixed seed, rows padded.
random_bmp() {
  LC_ALL=C awk -v w="$1" -v h="$2" -v seed="$3" 'function le(v, n,  i) { for (i = 0; i < n; i++) { printf "%c", v % 256; v = int(v / 256) } }
    BEGIN { srand(seed); row = int((w * 3 + 3) / 4) * 4; size = 54 + row * h
      printf "BM"; le(size, 4); le(0, 4); le(54, 4); le(40, 4); le(w, 4); le(h, 4); le(1, 2); le(24, 2)
      le(0, 4); le(row * h, 4); le(2835, 4); le(2835, 4); le(0, 4); le(0, 4)
      for (y = 0; y < h; y++) { for (x = 0; x < row; x++) printf "%c", (x < w * 3 ? int(rand() * 256) : 0) } }' >"$4"
}

# add_run EXPECT SETUP STDIN WORD...: a run of both builds with the words as
# arguments, in a fresh folder filled by SETUP (shell commands, run there;
# $work and $shared are set), with standard input from the file STDIN
# (relative to that folder; empty: /dev/null). EXPECT is the exit status the
# run must have, 0, 1 or 2, or * for any: a run that the two builds agree on
# but that exits otherwise fails too, so that an error run shows the error it
# is there for. {dir} in a word is the run's folder, the same for both builds.
# run_flags, set for the call (run_flags=... add_run ...), holds words:
#   sort-stderr    standard error is compared as a set of lines (a batch over
#                  several threads tells its failed inputs in any order)
#   no-messages    only the exit status and the folder are compared
#   unprivileged   run without the capabilities that let root write into a
#                  folder without write permission (when run as root)
add_run() {
  local expect="$1" setup="$2" stdin="$3"
  shift 3
  run_count=$((run_count + 1))
  {
    printf 'expect=%q\nsetup=%q\nstdin=%q\nflags=%q\nargs=(' "$expect" "$setup" "$stdin" "${run_flags:-}"
    printf ' %q' "$@"
    printf ' )\n'
  } >"$work/runs/$run_count"
}

# add_table_run INPUT BUMPINESS "EXTENSION|OPTIONS": INPUT converted with the
# options to out.EXTENSION; without the bumpiness word when the options give
# --extent (and --height-range) instead.
add_table_run() {
  local input="$1" bumpiness="$2" extension="${3%%|*}" options="${3#*|}" name
  name="$(basename "$input")"
  local -a words=() positional=("$name" "$bumpiness" "out.$extension")
  read -ra words <<<"$options"
  [[ " $options " != *" --extent"* ]] || positional=("$name" "out.$extension")
  add_run '*' "cp $(printf %q "$input") ." "" "${words[@]}" "${positional[@]}"
}

# Every generated heightmap with every option set, the bumpiness in turn.
add_generated_runs() {
  local f set
  for f in "$work"/in/g-*; do
    for set in "${option_sets[@]}"; do
      add_table_run "$f" "${bumpinesses[$((table_n % ${#bumpinesses[@]}))]}" "$set"
      table_n=$((table_n + 1))
      generated=$((generated + 1))
    done
  done
}

# Every BMP and PNG file of the suites (good, questionable and bad), each with
# the next $1 option sets in turn; a missing suite is skipped, saying so.
add_suite_runs() {
  local per_file="${1:-1}" suite f k
  for suite in bmpsuite pngsuite; do
    if [ ! -d "$shared/$suite" ]; then
      echo "$compare_name: no $shared/$suite, skipped"
      continue
    fi
    while IFS= read -r f; do
      for ((k = 0; k < per_file; k++)); do
        add_table_run "$f" "${bumpinesses[$((table_n % ${#bumpinesses[@]}))]}" \
          "${option_sets[$((table_n % ${#option_sets[@]}))]}"
        table_n=$((table_n + 1))
        suites=$((suites + 1))
      done
    done < <(find "$shared/$suite" -type f \( -name '*.bmp' -o -name '*.png' \) | sort)
  done
}

# run_side SIDE DIR STDIN STDOUT STDERR WORD...: one build's run in DIR.
run_side() {
  local side="$1" dir="$2" stdin="$3" out="$4" err="$5"
  shift 5
  # The runner is a function (exported), started by bash so that timeout and
  # setpriv may stand before it.
  local -a command=(bash -c "runner_$side \"\$@\"" "runner_$side")
  if [[ " $flags " == *" unprivileged "* ]] && [ "$(id -u)" = 0 ]; then
    # shellcheck disable=SC2054 # the commas are setpriv's
    command=(setpriv --bounding-set=-dac_override,-dac_read_search,-fowner "${command[@]}")
  fi
  [ -z "${compare_timeout:-}" ] || command=(timeout -k 10 "$compare_timeout" "${command[@]}")
  local retries="retries_$side" attempt=1 status
  while :; do
    status=0
    (cd "$dir" && "${command[@]}" "$@" <"$stdin" >"$out" 2>"$err") || status=$?
    # A failed run of the tool always says why.
    if [ "$status" = 0 ] || [ -s "$err" ] || [ "$attempt" -ge "${!retries:-1}" ]; then break; fi
    attempt=$((attempt + 1))
    sleep 1
  done
  return "$status"
}

# The files under folder $1, one line each: type, mode, path.
folder_listing() {
  (cd "$1" && find . -mindepth 1 -printf '%y %m %P\n' | LC_ALL=C sort)
}

# Whether file $1 is empty or text (no NUL, as grep tells binary files).
is_text() {
  [ ! -s "$1" ] || grep -qI . "$1"
}

# A line of what was run, for the reports.
run_title() {
  local title="bumpnorm"
  [ "${#args[@]}" = 0 ] || title+="$(printf ' %q' "${args[@]}")"
  [ -z "$stdin" ] || title+=" < $stdin"
  printf '%s' "$title"
}

# Indents standard error $1 under a label, at most 40 lines of it.
show_text() {
  if [ -s "$1" ]; then
    head -n 40 "$1" | sed 's/^/      | /'
    [ "$(wc -l <"$1")" -le 40 ] || echo "      | ..."
  else
    echo "      (empty)"
  fi
}

# Runs run number $1 with both builds and writes $work/results/$1: its first
# line "pass N" or "fail N", N the output files (new or rewritten) that both
# builds wrote the same, then one line for each difference.
compare_one() {
  local number="$1" expect setup stdin flags args=()
  # shellcheck disable=SC1090
  source "$work/runs/$number"
  local dir="$work/r/$number" side
  args=("${args[@]//\{dir\}/$dir}")
  for side in a b; do
    rm -rf "$dir"
    mkdir -p "$dir"
    if ! (cd "$dir" && eval "$setup") >"$dir.$side.setup" 2>&1; then
      { echo "fail 0"; echo "DIFFERS: $(run_title): its setup failed: $(head -c 300 "$dir.$side.setup")"; } >"$work/results/$number"
      return 0
    fi
    (cd "$dir" && find . -type f -exec cksum {} + | LC_ALL=C sort) >"$dir.$side.before"
    local status=0
    run_side "$side" "$dir" "${stdin:-/dev/null}" "$dir.$side.stdout" "$dir.$side.stderr" "${args[@]}" || status=$?
    echo "$status" >"$dir.$side.status"
    mv "$dir" "$dir.$side"
  done

  local status_a status_b differences=() title
  title="$(run_title)"
  status_a="$(cat "$dir.a.status")"
  status_b="$(cat "$dir.b.status")"
  if [ "$status_a" != "$status_b" ]; then
    differences+=("exit status $status_a ($label_a), $status_b ($label_b)")
  elif [ "$expect" != '*' ] && [ "$status_a" != "$expect" ]; then
    differences+=("exit status $status_a from both, where the run expects $expect")
  fi
  [ -z "${compare_timeout:-}" ] || [ "$status_a" != 124 ] || differences+=("$label_a timed out after $compare_timeout s")
  [ -z "${compare_timeout:-}" ] || [ "$status_b" != 124 ] || differences+=("$label_b timed out after $compare_timeout s")
  local stderr_differs=0 stdout_differs=0
  if [[ " $flags " != *" no-messages "* ]]; then
    if ! cmp -s "$dir.a.stdout" "$dir.b.stdout"; then
      stdout_differs=1
      differences+=("standard output ($(stat -c %s "$dir.a.stdout") and $(stat -c %s "$dir.b.stdout") bytes)")
    fi
    if [[ " $flags " == *" sort-stderr "* ]]; then
      cmp -s <(LC_ALL=C sort "$dir.a.stderr") <(LC_ALL=C sort "$dir.b.stderr") || stderr_differs=1
    else
      cmp -s "$dir.a.stderr" "$dir.b.stderr" || stderr_differs=1
    fi
    [ "$stderr_differs" = 0 ] || differences+=("standard error")
  fi
  # The folders: the same files, of the same types and modes, with the same
  # bytes.
  local listing_a listing_b f
  listing_a="$(folder_listing "$dir.a")"
  listing_b="$(folder_listing "$dir.b")"
  if [ "$listing_a" != "$listing_b" ]; then
    differences+=("files or their modes: $(diff <(echo "$listing_a") <(echo "$listing_b") | grep '^[<>]' |
      sed "s/^</$label_a:/; s/^>/$label_b:/" | head -n 6 | paste -sd ';' -)")
  fi
  local changed=()
  while IFS= read -r f; do
    [ -f "$dir.a/$f" ] && [ -f "$dir.b/$f" ] && ! cmp -s "$dir.a/$f" "$dir.b/$f" && changed+=("$f")
  done < <(cd "$dir.a" && find . -type f -printf '%P\n' | LC_ALL=C sort)
  [ "${#changed[@]}" = 0 ] || differences+=("output bytes: ${changed[*]}")

  # The outputs: the files that the run made or changed.
  local outputs
  outputs="$(cd "$dir.a" && find . -type f -exec cksum {} + | LC_ALL=C sort | LC_ALL=C comm -13 "$dir.a.before" - | wc -l)"
  {
    if [ "${#differences[@]}" = 0 ]; then
      echo "pass $outputs"
    else
      echo "fail 0"
      local what
      for what in "${differences[@]}"; do echo "DIFFERS: $title: $what"; done
      [ -z "$setup" ] || echo "    in a folder made by: $setup"
      # Text on standard output (the check's reports): the lines that differ.
      if [ "$stdout_differs" = 1 ] && is_text "$dir.a.stdout" && is_text "$dir.b.stdout"; then
        echo "    standard output, $label_a (<) against $label_b (>):"
        diff "$dir.a.stdout" "$dir.b.stdout" | grep '^[<>]' | head -n 20 | sed 's/^/      /'
      fi
      if [ "$stderr_differs" = 1 ] || [[ "${differences[*]}" == *"exit status"* ]]; then
        echo "    standard error of $label_a:"
        show_text "$dir.a.stderr"
        echo "    standard error of $label_b:"
        show_text "$dir.b.stderr"
      fi
    fi
  } >"$work/results/$number"
  if [ "${#differences[@]}" != 0 ] && [ -n "${COMPARE_KEEP:-}" ]; then
    mkdir -p "$COMPARE_KEEP"
    chmod -R u+w "$dir.a" "$dir.b" 2>/dev/null
    rm -rf "${COMPARE_KEEP:?}/$number".*
    for side in a b; do
      mv "$dir.$side" "$COMPARE_KEEP/$number.$side"
      mv "$dir.$side.stdout" "$dir.$side.stderr" "$dir.$side.status" "$COMPARE_KEEP/" 2>/dev/null || true
    done
  fi
  chmod -R u+w "$dir.a" "$dir.b" 2>/dev/null
  rm -rf "$dir.a" "$dir.b" "$dir".[ab].*
  return 0
}

# Every run, $jobs at once; then $passed, $failed and $outputs are set and
# $work/report holds the differences, in the runs' order.
compare_all() {
  export -f compare_one run_side folder_listing is_text run_title show_text runner_a runner_b
  export work label_a label_b retries_a retries_b compare_timeout shared
  seq 1 "$run_count" | xargs -P "$jobs" -I{} bash -c 'compare_one {}' || true
  passed=0 failed=0 outputs=0
  : >"$work/report"
  local number first count
  for ((number = 1; number <= run_count; number++)); do
    if [ ! -s "$work/results/$number" ]; then
      failed=$((failed + 1))
      # shellcheck disable=SC1090
      echo "DIFFERS: run $number ($(source "$work/runs/$number"; run_title)): the comparison gave no result" >>"$work/report"
      continue
    fi
    read -r first count <"$work/results/$number"
    if [ "$first" = pass ]; then
      passed=$((passed + 1))
      outputs=$((outputs + count))
    else
      failed=$((failed + 1))
      tail -n +2 "$work/results/$number" >>"$work/report"
    fi
  done
}
