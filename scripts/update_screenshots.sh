#!/usr/bin/env bash
# Screenshots of the update tool's pages (welcome, firmware information, ready, error): the
# GTK window driven in-process under Xvfb against a virtual device, each page saved as a .png
# into docs/screenshots (or the folder given).
#
#   scripts/update_screenshots.sh [FOLDER]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/docs/screenshots}
build=$root/build/native
jobs=${VELARV_JOBS:-2}
cd "$root"
[ -f "$build/build.ninja" ] || cmake --preset native >/dev/null
cmake --build "$build" -j "$jobs" --target update_window_test >/dev/null
mkdir -p "$out"
shots=$(mktemp -d)
trap 'rm -rf "$shots"' EXIT
VELARV_SCREENSHOTS=$shots xvfb-run -a -s "-screen 0 1024x768x24" \
    "$build/bin/update_window_test" --gtest_brief=1
python3 "$root/scripts/bmp2png.py" "$shots"/*.bmp
cp "$shots"/*.png "$out/"
ls "$out"/update-*.png
