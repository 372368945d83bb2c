#!/usr/bin/env bash
# Lays out the static site in BUILD/site: the page's files from web/site, the
# single-thread and threaded modules, the sample heightmap (made by the
# WebAssembly build of examples/make_heightmap.cpp) and the libraries'
# licences.
#
#   web/assemble.sh [BUILD]      (default build-web)
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
BUILD="${1:-$HERE/../build-web}"
SITE="$BUILD/site"
rm -rf "$SITE"
mkdir -p "$SITE/licenses"
cp "$HERE"/site/* "$SITE/"
cp "$BUILD"/st/web/bumpnorm.js "$BUILD"/st/web/bumpnorm.wasm "$SITE/"
if [ -f "$BUILD/mt/web/bumpnorm-mt.js" ]; then
  cp "$BUILD"/mt/web/bumpnorm-mt.js "$BUILD"/mt/web/bumpnorm-mt.wasm "$BUILD"/mt/web/bumpnorm-mt.worker.js "$SITE/"
fi
node --no-experimental-fetch "$BUILD/st/make_heightmap.js" "$SITE/sample.bmp" >/dev/null
cp "$HERE/../LICENSE" "$SITE/licenses/bumpnorm.txt"
if [ -d "$BUILD/deps/licenses" ]; then cp -r "$BUILD"/deps/licenses/* "$SITE/licenses/"; fi
echo "web: the site is in $SITE"
