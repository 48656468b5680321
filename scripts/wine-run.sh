#!/bin/sh
# Emulator of the x86_64 Windows build (CMAKE_CROSSCOMPILING_EMULATOR):
#   wine-run.sh <prefix> <program.exe> [args...]
set -eu
prefix=$1
shift
"$(dirname "$0")/wine-env.sh" up "$prefix"
export WINEPREFIX="$(cd "$prefix" && pwd)"
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export WINELOADER=${VELARV_WINE64:-/usr/lib/wine/wine64}
unset DISPLAY WAYLAND_DISPLAY
exec "$WINELOADER" "$@"
