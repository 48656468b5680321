#!/bin/sh
# Wine prefix and wineserver for running the Windows builds' tests.
#
#   wine-env.sh [--win32] start <prefix>   create the prefix if needed and keep one wineserver
#                                          (and Wine's background services) running for it
#                                          until stop
#   wine-env.sh [--win32] up <prefix>      the same with a server that exits after 60 s
#                                          without clients (wine-run.sh, for every program)
#   wine-env.sh [--win32] stop <prefix>    stop that wineserver and the services
#   wine-env.sh --win32 check              exit 0 when 32-bit Windows programs can run here,
#                                          else say why on stdout and exit 1
#
# Without --win32 the prefix is 64-bit (WINEARCH=win64) and runs the x86_64 build through
# wine64. With --win32 it is a 32-bit prefix (WINEARCH=win32) run by Debian's wine32 (i386)
# loader: the i686 programs in a 32-bit Windows of their own, nothing 64-bit beside them.
#
# Without a persistent server every test program would start and tear down its own, which
# costs seconds per test. The services are started here with their output going nowhere:
# started by a test program they would inherit its output pipe, hold it open, and ctest
# would wait for it until its time-out.
set -eu

arch=win64
if [ "${1:-}" = --win32 ]; then
    arch=win32
    shift
fi
if [ $arch = win32 ]; then
    WINE=${VELARV_WINE32:-/usr/lib/wine/wine}
else
    WINE=${VELARV_WINE64:-/usr/lib/wine/wine64}
fi
# The 64-bit server serves 32-bit clients as well; a 32-bit-only installation has its own.
WINESERVER=${VELARV_WINESERVER:-/usr/lib/wine/wineserver64}
[ -x "$WINESERVER" ] || WINESERVER=$(command -v wineserver || echo /usr/lib/wine/wineserver32)

# check: can this machine start the 32-bit loader at all? (`wine --version` needs no prefix.)
win32_problem() {
    if [ ! -e "$WINE" ]; then
        echo "32-bit Wine is not installed ($WINE missing; scripts/setup.sh installs wine32:i386)"
        return
    fi
    out=$("$WINE" --version 2>&1) && return
    case $out in
    *"Exec format error"* | *"cannot execute"*)
        echo "this machine runs no 32-bit x86 programs (the 32-bit Wine loader gives" \
            "'exec format error')"
        ;;
    *) echo "the 32-bit Wine loader does not start: $(echo "$out" | head -n 1)" ;;
    esac
}

usage() {
    echo "usage: wine-env.sh [--win32] start|up|stop <prefix> | wine-env.sh --win32 check" >&2
    exit 2
}
if [ "${1:-}" = check ]; then
    why=$(win32_problem)
    [ -z "$why" ] && exit 0
    echo "$why"
    exit 1
fi
[ $# -eq 2 ] || usage
cmd=$1
mkdir -p "$2"
prefix=$(cd "$2" && pwd)

export WINEPREFIX="$prefix"
export WINEARCH=$arch
export WINEDEBUG=-all
# No Mono or Gecko download prompts, no menu entries, and a crash ends its program at once
# (the debugger Wine would start waits for a person, until the test's time-out).
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe,winedbg.exe=d"
export WINELOADER="$WINE"
unset DISPLAY WAYLAND_DISPLAY

# up <persistence option>: prefix and server; serialised, since ctest may start several
# test programs at once.
up() {
    exec 9>"$prefix.lock"
    flock 9
    if [ ! -f "$prefix/.velarv-ready" ]; then
        "$WINE" wineboot -i </dev/null >/dev/null 2>&1
        # The null graphics driver lets hidden windows, tray icons and device notifications
        # work without an X server.
        "$WINE" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f \
            </dev/null >/dev/null 2>&1
        "$WINESERVER" -w
        touch "$prefix/.velarv-ready"
    fi
    # A second server for the same prefix refuses to start (exit code 2): already up.
    if "$WINESERVER" "$1" </dev/null >/dev/null 2>&1; then
        "$WINE" wineboot </dev/null >/dev/null 2>&1
    fi
    flock -u 9
    exec 9>&-
}

case $cmd in
start) up -p ;;
up) up -p60 ;;
# -k only asks the server to end; -w waits until it has, so that a prefix made again at the
# same path never meets the server of the one before it.
stop)
    "$WINESERVER" -k 2>/dev/null || true
    "$WINESERVER" -w 2>/dev/null || true
    ;;
*) usage ;;
esac
