#!/bin/sh
# Runs a program on a private session bus with a notification server: dunst on a virtual X
# display. Exit 77 (the test is skipped) when one of the tools is missing.
#   run_with_desktop.sh <program> [arguments]
set -eu
if [ "${1:-}" != "--inside" ]; then
    for tool in dbus-run-session Xvfb dunst dunstctl busctl python3; do
        command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
    done
    exec dbus-run-session -- sh "$0" --inside "$@"
fi
shift
work=$(mktemp -d)
xvfb=""
dunst=""
cleanup() {
    [ -n "$dunst" ] && kill "$dunst" 2>/dev/null
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
Xvfb -displayfd 3 -nolisten tcp -screen 0 640x480x24 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=":$(cat "$work/display")"
dunst -config "$(dirname "$0")/dunstrc" 2>"$work/dunst.log" &
dunst=$!
for _ in $(seq 100); do
    busctl --user status org.freedesktop.Notifications >/dev/null 2>&1 && break
    sleep 0.1
done
busctl --user status org.freedesktop.Notifications >/dev/null 2>&1 ||
    { echo "dunst did not start"; cat "$work/dunst.log"; exit 1; }
VELARV_DESKTOP_TEST=1 "$@"
