#!/usr/bin/env bash
# Checks the Windows zip: one top folder with the exe exactly as built, the
# README and the licence; the exe imports system DLLs only; the static library
# and the headers beside them build the library example and the C example,
# which then convert a heightmap under Wine to the bytes the tool writes.
#
#   tests/windows_package_check.sh BUILD_WINDOWS_DIR
set -euo pipefail

build="$(realpath "$1")"
root="$(cd "$(dirname "$0")/.." && pwd)"
wine="${WINE:-/usr/lib/wine/wine64}"
export WINEPREFIX="${WINEPREFIX:-$build/wine}" WINEDEBUG=-all
zip="$(ls "$build"/bumpnorm-*-windows-x86_64.zip)"
top="$(basename "$zip" .zip)"
work="$(mktemp -d "${TMPDIR:-/tmp}/bumpnorm-package-XXXXXX")"
trap 'rm -rf "$work"' EXIT
fail() { echo "windows_package_check: $*"; exit 1; }

(cd "$work" && cmake -E tar xf "$zip")
[ "$(ls "$work")" = "$top" ] || fail "the zip does not hold one folder $top"
for f in bumpnorm.exe README.md LICENSE lib/libbumpnorm.a include/bumpnorm/bumpnorm.h include/bumpnorm/bumpnorm_c.h; do
  [ -f "$work/$top/$f" ] || fail "$f missing"
done
cmp -s "$work/$top/bumpnorm.exe" "$build/bumpnorm.exe" || fail "bumpnorm.exe is not the one built"

# Windows' own DLLs only: no libstdc++, libgcc, winpthread or zlib DLL.
imports="$(x86_64-w64-mingw32-objdump -p "$work/$top/bumpnorm.exe" | sed -n 's/^\tDLL Name: //p' | tr 'A-Z' 'a-z' | sort)"
for dll in $imports; do
  case "$dll" in
    kernel32.dll | msvcrt.dll | shell32.dll | advapi32.dll | user32.dll | ntdll.dll) ;;
    *) fail "bumpnorm.exe imports $dll" ;;
  esac
done

# The library example, built from the zip alone.
x86_64-w64-mingw32-g++-posix -std=c++17 -O2 -I"$work/$top/include" "$root/examples/library/example.cpp" \
  -L"$work/$top/lib" -lbumpnorm -lspng -lisal -ldeflate -ltiff -ljpeg -lOpenEXR -lIlmThread -lIex -lImath -lOpenEXRCore -lzstd -lz -static -o "$work/example.exe"
"$(dirname "$0")/../build/make_heightmap" "$work/height.bmp" 97 61 8 >/dev/null 2>&1 ||
  cp "$root/docs/heightmap.png" "$work/height.bmp"
(cd "$work" && "$wine" ./example.exe height.bmp normal-library.png >/dev/null)
(cd "$work" && "$wine" "$top/bumpnorm.exe" --kernel sobel --y-down height.bmp 2 normal-tool.png)
cmp -s "$work/normal-library.png" "$work/normal-tool.png" || fail "the library example and the tool disagree"
# The C example too: compiled as C, linked with the C++ runtime that the
# static library needs.
x86_64-w64-mingw32-gcc-posix -std=c99 -O2 -c -I"$work/$top/include" "$root/examples/c/normal_map.c" -o "$work/normal_map.o"
x86_64-w64-mingw32-g++-posix "$work/normal_map.o" -L"$work/$top/lib" -lbumpnorm -lspng -lisal -ldeflate -ltiff -ljpeg \
  -lOpenEXR -lIlmThread -lIex -lImath -lOpenEXRCore -lzstd -lz -static -o "$work/normal_map.exe"
(cd "$work" && "$wine" ./normal_map.exe height.bmp normal-c.png >/dev/null)
cmp -s "$work/normal-c.png" "$work/normal-tool.png" || fail "the C example and the tool disagree"
echo "windows_package_check: $top.zip: layout, imports ($(echo $imports | tr '\n' ' ')) and the library and C examples are good"
