#!/bin/sh
# Emulator of the Windows builds (CMAKE_CROSSCOMPILING_EMULATOR):
#   wine-run.sh [--win32] <prefix> <program.exe> [args...]
# --win32: the i686 build in a 32-bit prefix (see wine-env.sh). Where 32-bit programs cannot
# run on this machine it says why and exits 77, which ctest counts as a skipped test.
set -eu
arch=win64
env_arch=""
if [ "${1:-}" = --win32 ]; then
    arch=win32
    env_arch=--win32
    shift
fi
here=$(dirname "$0")
if [ $arch = win32 ]; then
    if ! why=$("$here/wine-env.sh" --win32 check); then
        echo "skipped: $why"
        exit 77
    fi
    loader=${VELARV_WINE32:-/usr/lib/wine/wine}
else
    loader=${VELARV_WINE64:-/usr/lib/wine/wine64}
fi
prefix=$1
shift
if ! "$here/wine-env.sh" $env_arch up "$prefix"; then
    echo "wine-run: the prefix $prefix could not be brought up for $1" >&2
    exit 1
fi
export WINEPREFIX="$(cd "$prefix" && pwd)"
export WINEARCH=$arch
# VELARV_WINEDEBUG: Wine's own checks for a test (warn+heap: freed memory is poisoned and
# every free checked, so a use after free shows as a "warn:heap" line).
export WINEDEBUG=${VELARV_WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe,winedbg.exe=d"
export WINELOADER="$loader"
unset DISPLAY WAYLAND_DISPLAY
[ -p /dev/stdout ] || exec "$WINELOADER" "$@"
# Output into a pipe (ctest): Wine starts the desktop process from the first program that
# needs one, and it inherits that program's output and lives as long as any window does. It
# would hold the pipe, and ctest, to the end of the last windowed test; a file holds nobody.
# The file is passed on while the program runs, so a program killed at its time-out still
# shows how far it got.
out=$(mktemp)
"$WINELOADER" "$@" >"$out" 2>&1 &
pid=$!
tail -n +1 -s 0.2 -f --pid="$pid" "$out" &
tailpid=$!
trap 'kill "$pid" "$tailpid" 2>/dev/null; rm -f "$out"; exit 143' TERM INT
rc=0
wait "$pid" || rc=$?
wait "$tailpid" || true
# A program that ends in silence (killed, or dead before its first flush) still says so.
if [ $rc -ne 0 ] && [ ! -s "$out" ]; then
    echo "wine-run: $1 ended with status $rc without any output"
fi
rm -f "$out"
exit $rc
