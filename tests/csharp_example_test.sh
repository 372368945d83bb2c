#!/usr/bin/env bash
# The C# example (examples/csharp) compiled with mcs and run with mono over
# the build's shared library: its normal map is the tool's file, its check
# line the tool's --check --json line, its texture a KTX2 file, and a missing
# heightmap an exception with the library's code and message.
# Usage: tests/csharp_example_test.sh MCS MONO BUMPNORM LIBRARY_DIR MAKE_HEIGHTMAP SOURCE
set -euo pipefail
mcs=$1 mono=$2 bumpnorm=$3 library_dir=$4 make_heightmap=$5 source=$6
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "C# example: $*" >&2; exit 1; }

"$mcs" -nologo -warnaserror+ -out:"$work/example.exe" \
  "$source/examples/csharp/Bumpnorm.cs" "$source/examples/csharp/Example.cs" || fail "does not compile"
"$make_heightmap" "$work/height.bmp" 48 40 > /dev/null
"$bumpnorm" "$work/height.bmp" 2 "$work/tool.png" --kernel sobel --y-down
LD_LIBRARY_PATH="$library_dir" "$mono" "$work/example.exe" "$work/height.bmp" "$work/normal.png" \
  "$work/texture.ktx2" > "$work/out.txt" || fail "failed: $(cat "$work/out.txt")"

version=$("$bumpnorm" --version)
[ "$(sed -n 1p "$work/out.txt")" = "$version wrote $work/normal.png" ] || fail "printed: $(cat "$work/out.txt")"
cmp -s "$work/normal.png" "$work/tool.png" || fail "wrote other bytes than the tool"
[ "$(sed -n 2p "$work/out.txt")" = "$("$bumpnorm" --check --json "$work/normal.png")" ] ||
  fail "its check line is not the tool's: $(sed -n 2p "$work/out.txt")"
[ "$(head -c 12 "$work/texture.ktx2" | od -An -tx1 | tr -d ' \n')" = "ab4b5458203230bb0d0a1a0a" ] ||
  fail "the texture is not a KTX2 file"
grep -qx "file_not_found: cannot read heightmap '$work/height.bmp.missing': .*" "$work/out.txt" ||
  fail "a missing heightmap printed: $(tail -1 "$work/out.txt")"
echo "C# example: the tool's bytes, check line and messages"
