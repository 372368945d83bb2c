#!/usr/bin/env bash
# Runs the add-on's test in a background Blender: BLENDER TEST BUILD_PYTHON SOURCE.
# Exits 77 (skipped) where Blender is not installed (Debian package blender).
set -euo pipefail
blender=$1
if [ -z "$blender" ] || [ "$blender" = "BUMPNORM_BLENDER-NOTFOUND" ] || ! [ -x "$blender" ]; then
  echo "blender test: no blender (install the Debian package blender): skipped"
  exit 77
fi
# No user preferences or add-ons of the machine's, and the Python test's
# own exit status.
exec "$blender" -b --factory-startup --python-exit-code 1 --python "$2" -- "$3" "$4"
