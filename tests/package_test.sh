#!/usr/bin/env bash
# The three Debian packages as a user meets them: unpacked into a scratch
# root, the README's library example built against them with CMake and with
# pkg-config and run, the tool run, and the files a distribution expects in
# place. Usage: tests/package_test.sh BUILD SOURCE (after `make package`).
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
for name in bumpnorm "$library" libbumpnorm-dev; do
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
for file in bin/bumpnorm share/man/man1/bumpnorm.1.gz include/bumpnorm/bumpnorm.h \
  "lib/$triplet/$soname" "lib/$triplet/libbumpnorm.so" "lib/$triplet/libbumpnorm.a" \
  "lib/$triplet/bumpnorm/bumpnorm-openexr.so" \
  "lib/$triplet/pkgconfig/bumpnorm.pc" "lib/$triplet/cmake/bumpnorm/bumpnormConfig.cmake" \
  share/doc/bumpnorm/copyright "share/doc/$library/copyright" share/doc/libbumpnorm-dev/copyright \
  share/doc/bumpnorm/changelog.gz; do
  [ -e "$usr/$file" ] || fail "no /usr/$file in the packages"
done
grep -q '^License: MIT$' "$usr/share/doc/bumpnorm/copyright" || fail "the copyright file does not name MIT"
for binary in "$usr/bin/bumpnorm" "$libdir/$soname" "$libdir/bumpnorm/bumpnorm-openexr.so"; do
  ! readelf -S "$binary" | grep -q -e '\.symtab' -e '\.debug_' || fail "$binary is not stripped"
done
if grep -q BUMPNORM_TEST_WRITE_PAUSE_MS "$usr/bin/bumpnorm" "$libdir/$soname" "$libdir/libbumpnorm.a"; then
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
echo "package test: the three packages install, and the example builds both ways and runs"
