#!/usr/bin/env bash
# The update tool's job from a script: velarv-flash flashes bootloader, installer and
# application images into a virtual Vela RV, with the versions before and after.
#
#   scripts/demo_flash.sh [BUILD_DIR]      (default build/release)
#
# Builds velarv-flash, velarv-sim and velarv-mkimage in BUILD_DIR (configured already, e.g.
# by scripts/demo.sh), makes the images and a sample update.cfg with velarv-mkimage, and runs
# velarv-flash against the daemon's device: the one VELARV_DEVICE_BUS names (serial
# VELARV_DEMO_SERIAL, default 000512) when a daemon answers there, else a daemon of its own
# whose flash is kept in a state directory and survives the restart shown at the end.
# The device's installer is set to 01.05 first, so it needs the external installer
# (an Intel HEX file loaded into its RAM) before each image.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
serial=${VELARV_DEMO_SERIAL:-000512}
jobs=${VELARV_JOBS:-2}

if ! cmake --build "$build" -j "$jobs" --target velarv-flash velarv-sim velarv-mkimage \
    >"$build/demo-flash-build.log" 2>&1; then
    tail -n 40 "$build/demo-flash-build.log"
    exit 1
fi
bin=$build/bin
sim=$bin/velarv-sim
flash=$bin/velarv-flash
mkimage=$bin/velarv-mkimage

work=$(mktemp -d)
daemon=
stop_daemon() {
    if [ -n "$daemon" ]; then
        kill "$daemon" 2>/dev/null || true
        wait "$daemon" 2>/dev/null || true
        daemon=
    fi
}
trap 'stop_daemon; rm -rf "$work"' EXIT

own=
if [ -z "${VELARV_DEVICE_BUS:-}" ] || ! "$sim" list >/dev/null 2>&1; then
    own=1
    socket=$work/velarv-sim.sock
    export VELARV_DEVICE_BUS=unix:$socket
    start_daemon() {
        "$sim" serve --socket "$socket" --state-dir "$work/state" \
            --device "pid=0x09,serial=$serial" >>"$work/sim.log" 2>&1 &
        daemon=$!
        for _ in $(seq 1 100); do
            [ -S "$socket" ] && return 0
            sleep 0.1
        done
        echo "velarv-sim did not start:"
        cat "$work/sim.log"
        exit 1
    }
    start_daemon
fi

# The images: bootloader 02.10, installer 01.06, application 03.01 (binary images with a
# header line), and the external installer 01.05 as Intel HEX for the device's RAM.
cd "$work"
"$mkimage" --format bin --code 01FE --version 2.10 --size 8192 -o boot0210.bin
"$mkimage" --format bin --code 01FD --version 1.06 --size 8192 -o inst0106.bin
"$mkimage" --format bin --code 0107 --version 3.01 --size 65536 -o app0301.bin
"$mkimage" --format h86 --code 01FD --version 1.05 --size 8192 --base 0x20000 -o inst0105.h86
cat >update.cfg <<'CFG'
:B:boot0210.bin
:I:inst0106.bin
:A:app0301.bin
:B:inst0105.h86 :I:inst0105.h86 :A:inst0105.h86
CFG
# An installer older than 01.06 in the device: the external one has to be loaded.
"$sim" control "$serial" flash-installer=01.05,flash-application=empty >/dev/null

cat <<INTRO

=== Vela RV firmware update (velarv-flash) ===
Device bus : $VELARV_DEVICE_BUS (velarv-sim, serial $serial)
update.cfg :
$(sed 's/^/  /' update.cfg)

INTRO
echo "\$ velarv-flash --serial $serial --yes"
status=0
"$flash" --serial "$serial" --yes || status=$?
echo "(exit status $status)"

if [ -n "$own" ] && [ "$status" = 0 ]; then
    echo
    echo "The daemon restarts; the flash was kept in its state directory:"
    stop_daemon
    start_daemon
    echo "\$ velarv-flash --serial $serial --dry-run --json"
    "$flash" --serial "$serial" --dry-run --json
fi
exit "$status"
