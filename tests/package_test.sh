#!/usr/bin/env bash
# The four Debian packages as a user meets them: unpacked into a scratch
# root, the README's library example and the C example built against them
# with CMake and with pkg-config and run, the tool run, the Python module
# imported by the system's Python and run, and the files a distribution
# expects in place. Usage: tests/package_test.sh BUILD SOURCE (after `make package`).
# Exits 77 (skipped) when BUILD holds no packages.
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)

version=$(sed -n 's/^project(bumpnorm VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
# The shared library's package and file carry the SONAME's major version.
major=${version%%.*}
library=libbumpnorm$major
soname=libbumpnorm.so.$major
arch=$(dpkg --print-architecture)
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
packages=()
for name in bumpnorm "$library" libbumpnorm-dev python3-bumpnorm; do
  deb="$build/${name}_${version}_${arch}.deb"
  if [ ! -f "$deb" ]; then
    echo "package test: no $deb (run make package first): skipped"
    exit 77
  fi
  packages+=("$deb")
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package test: $*" >&2; exit 1; }

# Each package's own metadata.
[ "$(dpkg-deb -f "$build/libbumpnorm-dev_${version}_${arch}.deb" Depends | grep -o "$library (= [^)]*)")" = \
  "$library (= $version)" ] || fail "libbumpnorm-dev does not depend on $library (= $version)"
for deb in "${packages[@]}"; do
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$deb: version is not $version"
  dpkg-deb -f "$deb" Maintainer | grep -qv localhost || fail "$deb: maintainer at localhost"
done

root="$work/root"
for deb in "${packages[@]}"; do dpkg -x "$deb" "$root"; done
usr="$root/usr"
libdir="$usr/lib/$triplet"
for file in bin/bumpnorm share/man/man1/bumpnorm.1.gz include/bumpnorm/bumpnorm.h include/bumpnorm/bumpnorm_c.h \
  "lib/$triplet/$soname" "lib/$triplet/libbumpnorm.so" "lib/$triplet/libbumpnorm.a" \
  "lib/$triplet/bumpnorm/bumpnorm-openexr.so" \
  "lib/$triplet/pkgconfig/bumpnorm.pc" "lib/$triplet/cmake/bumpnorm/bumpnormConfig.cmake" \
  share/doc/bumpnorm/copyright "share/doc/$library/copyright" share/doc/libbumpnorm-dev/copyright \
  share/doc/bumpnorm/changelog.gz share/doc/python3-bumpnorm/copyright \
  lib/python3/dist-packages/bumpnorm/__init__.py lib/python3/dist-packages/bumpnorm/dask.py \
  lib/python3/dist-packages/bumpnorm/__init__.pyi share/blender/scripts/addons/bumpnorm_blender/__init__.py; do
  [ -e "$usr/$file" ] || fail "no /usr/$file in the packages"
done
grep -q '^License: MIT$' "$usr/share/doc/bumpnorm/copyright" || fail "the copyright file does not name MIT"
module=$(ls "$usr"/lib/python3/dist-packages/bumpnorm/_bumpnorm.cpython-*.so)
for binary in "$usr/bin/bumpnorm" "$libdir/$soname" "$libdir/bumpnorm/bumpnorm-openexr.so" "$module"; do
  ! readelf -S "$binary" | grep -q -e '\.symtab' -e '\.debug_' || fail "$binary is not stripped"
done
if grep -q BUMPNORM_TEST_WRITE_PAUSE_MS "$usr/bin/bumpnorm" "$libdir/$soname" "$libdir/libbumpnorm.a" "$module"; then
  fail "a packaged binary holds the test hook"
fi
[ "$("$usr/bin/bumpnorm" --version)" = "bumpnorm $version" ] || fail "the packaged tool's --version"

# Installed under /usr, pkg-config leaves out the system directories.
pc_path="$libdir/pkgconfig"
flags=$(PKG_CONFIG_PATH="$pc_path" pkg-config --cflags --libs bumpnorm | xargs)
[ "$flags" = "-lbumpnorm" ] || fail "pkg-config --cflags --libs printed '$flags', not -lbumpnorm"

# A heightmap, and the packaged tool's normal map with the example's options.
"$build/make_heightmap" "$work/height.bmp" > /dev/null
"$usr/bin/bumpnorm" "$work/height.bmp" 2 "$work/tool.png" --kernel sobel --y-down

# The packaged module, with the system's Python and its numpy: the tool's
# samples and bytes for the same options.
PYTHONPATH="$usr/lib/python3/dist-packages" PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 - \
  "$usr" "$work/height.bmp" "$work/tool.png" "$version" <<'PYTHON' || fail "the packaged Python module"
import sys
import bumpnorm
root, heightmap, tool, version = sys.argv[1:]
assert bumpnorm.__file__.startswith(root), bumpnorm.__file__
assert bumpnorm.__version__ == version, bumpnorm.__version__
heights = bumpnorm.read_heightmap(heightmap)
normal = bumpnorm.normal_map(heights, 2, kernel="sobel", y_down=True)
assert (normal == bumpnorm.read_heightmap(tool)).all()
with open(tool, "rb") as written:
    assert bumpnorm.encode(heights, "png", bumpiness=2, kernel="sobel", y_down=True) == written.read()
PYTHON

example="$source/examples/library"
check_example() {  # PROGRAM: runs it against the packaged shared library
  rm -f "$work/normal.png"
  LD_LIBRARY_PATH="$libdir" "$1" "$work/height.bmp" "$work/normal.png" > "$work/out.txt"
  grep -q "^bumpnorm $version wrote " "$work/out.txt" || fail "$1 printed: $(cat "$work/out.txt")"
  cmp -s "$work/normal.png" "$work/tool.png" || fail "$1 wrote other bytes than the tool"
  readelf -d "$1" | grep -q "NEEDED.*$soname" || fail "$1 does not use $soname"
}
cmake -S "$example" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$usr" > "$work/cmake.log" ||
  fail "configuring the example: $(cat "$work/cmake.log")"
cmake --build "$work/cmake" > "$work/build.log" || fail "building the example: $(cat "$work/build.log")"
check_example "$work/cmake/example"
# shellcheck disable=SC2046 # pkg-config's words are separate arguments
g++ -std=c++17 "$example/example.cpp" -o "$work/pc-example" \
  $(PKG_CONFIG_PATH="$pc_path" pkg-config --define-variable=prefix="$usr" --cflags --libs bumpnorm)
check_example "$work/pc-example"

# The C example, compiled as C: the tool's bytes, then the tool's check line.
check_c_example() {  # PROGRAM
  rm -f "$work/normal.png"
  LD_LIBRARY_PATH="$libdir" "$1" "$work/height.bmp" "$work/normal.png" > "$work/out.txt" ||
    fail "$1 failed: $(cat "$work/out.txt")"
  cmp -s "$work/normal.png" "$work/tool.png" || fail "$1 wrote other bytes than the tool"
  [ "$(cat "$work/out.txt")" = "$(printf 'bumpnorm %s wrote %s\n' "$version" "$work/normal.png"; \
    "$usr/bin/bumpnorm" --check --json "$work/normal.png")" ] || fail "$1 printed: $(cat "$work/out.txt")"
  readelf -d "$1" | grep -q "NEEDED.*$soname" || fail "$1 does not use $soname"
}
c_example="$source/examples/c"
cmake -S "$c_example" -B "$work/cmake-c" -DCMAKE_PREFIX_PATH="$usr" > "$work/cmake-c.log" ||
  fail "configuring the C example: $(cat "$work/cmake-c.log")"
cmake --build "$work/cmake-c" > "$work/build-c.log" || fail "building the C example: $(cat "$work/build-c.log")"
check_c_example "$work/cmake-c/normal_map"
# shellcheck disable=SC2046 # pkg-config's words are separate arguments
gcc -std=c99 -Wall -Wextra -pedantic -Werror "$c_example/normal_map.c" -o "$work/pc-c-example" \
  $(PKG_CONFIG_PATH="$pc_path" pkg-config --define-variable=prefix="$usr" --cflags --libs bumpnorm)
check_c_example "$work/pc-c-example"
echo "package test: the four packages install, the C++ and C examples build both ways and run, and the Python module runs"
