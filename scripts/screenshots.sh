#!/usr/bin/env bash
# Screenshots of the dialog programs for the README, under a virtual X server (Xvfb):
#   scripts/screenshots.sh [native-bin [windows-bin]]
# natively (GTK) from build/native/bin and under Wine from build/mingw-x86_64/bin by default;
# a program that is not built is skipped. Pictures go to docs/screenshots/.
# Wine draws real windows here (X11 driver), so it uses a prefix of its own, not the tests'
# (which use the null driver).
set -euo pipefail
cd "$(dirname "$0")/.."

native_bin=${1:-build/native/bin}
windows_bin=${2:-build/mingw-x86_64/bin}
out=docs/screenshots
mkdir -p "$out"
for tool in Xvfb import xwininfo; do
    command -v $tool >/dev/null || { echo "screenshots.sh: $tool missing (scripts/setup.sh)" >&2; exit 1; }
done

# One X server for the whole run, on a display it picks itself.
exec 3< <(Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp 2>/dev/null)
xvfb_pid=$!
read -r -t 10 display <&3 || { echo "screenshots.sh: Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$display
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT

# shoot <file> <window title> <command...>: starts the program, waits for its window, lets it
# paint, captures the window, ends the program.
shoot() {
    local file=$1 title=$2
    shift 2
    "$@" >/dev/null 2>&1 &
    local pid=$!
    pids+=("$pid")
    local i id
    for i in $(seq 1 150); do
        # (import -window NAME would wait for a mouse click when the name is not there yet)
        id=$(xwininfo -root -tree 2>/dev/null | grep -F "\"$title\"" | awk '{print $1; exit}')
        if [ -n "$id" ]; then
            sleep 2
            import -window "$id" "$out/$file"
            echo "screenshots.sh: $out/$file"
            kill "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
            return 0
        fi
        sleep 0.2
    done
    echo "screenshots.sh: no window '$title' from $*" >&2
    kill "$pid" 2>/dev/null || true
    return 1
}

status=0
if [ -x "$native_bin/ConfigVelaRV" ]; then
    shoot config-linux.png "Vela RV PassThru Configurator" "$native_bin/ConfigVelaRV" || status=1
fi

if [ -f "$windows_bin/ConfigVelaRV.exe" ]; then
    wine64=${VELARV_WINE64:-/usr/lib/wine/wine64}
    export WINEPREFIX=$PWD/build/screenshots-wine WINEARCH=win64 WINEDEBUG=-all
    export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
    [ -f "$WINEPREFIX/.ready" ] || { "$wine64" wineboot -i >/dev/null 2>&1 && touch "$WINEPREFIX/.ready"; }
    shoot config-wine.png "Vela RV PassThru Configurator" "$wine64" "$windows_bin/ConfigVelaRV.exe" ||
        status=1
    wineserver=${VELARV_WINESERVER:-/usr/lib/wine/wineserver64}
    "$wineserver" -k 2>/dev/null || true
fi
exit $status
