#!/bin/sh
# Wine prefix and wineserver for running the x86_64 Windows build's tests.
#
#   wine-env.sh start <prefix>   create the prefix if needed and keep one wineserver (and
#                                Wine's background services) running for it until stop
#   wine-env.sh up <prefix>      the same with a server that exits after 60 s without
#                                clients (used by wine-run.sh for every test program)
#   wine-env.sh stop <prefix>    stop that wineserver and the services
#
# Without a persistent server every test program would start and tear down its own, which
# costs seconds per test. The services are started here with their output going nowhere:
# started by a test program they would inherit its output pipe, hold it open, and ctest
# would wait for it until its time-out.
set -eu

WINE64=${VELARV_WINE64:-/usr/lib/wine/wine64}
WINESERVER=${VELARV_WINESERVER:-/usr/lib/wine/wineserver64}
[ -x "$WINESERVER" ] || WINESERVER=$(command -v wineserver)

usage() {
    echo "usage: wine-env.sh start|up|stop <prefix>" >&2
    exit 2
}
[ $# -eq 2 ] || usage
cmd=$1
mkdir -p "$2"
prefix=$(cd "$2" && pwd)

export WINEPREFIX="$prefix"
export WINEARCH=win64
export WINEDEBUG=-all
# No Mono or Gecko download prompts, no menu entries.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export WINELOADER="$WINE64"
unset DISPLAY WAYLAND_DISPLAY

# up <persistence option>: prefix and server; serialised, since ctest may start several
# test programs at once.
up() {
    exec 9>"$prefix.lock"
    flock 9
    if [ ! -f "$prefix/.velarv-ready" ]; then
        "$WINE64" wineboot -i </dev/null >/dev/null 2>&1
        # The null graphics driver lets hidden windows, tray icons and device notifications
        # work without an X server.
        "$WINE64" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f \
            </dev/null >/dev/null 2>&1
        "$WINESERVER" -w
        touch "$prefix/.velarv-ready"
    fi
    # A second server for the same prefix refuses to start (exit code 2): already up.
    if "$WINESERVER" "$1" </dev/null >/dev/null 2>&1; then
        "$WINE64" wineboot </dev/null >/dev/null 2>&1
    fi
    flock -u 9
    exec 9>&-
}

case $cmd in
start) up -p ;;
up) up -p60 ;;
stop) "$WINESERVER" -k 2>/dev/null || true ;;
*) usage ;;
esac
