#!/usr/bin/env bash
# The main job: a host session with the driver TnVelaRV against a virtual Vela RV.
#
# Builds the driver library, the example host velarv-host, the simulator velarv-sim and the
# sample firmware set (build folder: build/release), installs the driver with its firmware
# file into a scratch folder as the framework's set-up would, starts a velarv-sim daemon with
# one virtual Vela RV that runs only its bootloader, and lets velarv-host talk to the driver:
# the open (the driver loads its runtime firmware into the device), an information request,
# K-line and CAN exchanges with the simulated vehicle, a CAN frame delay report of the device,
# and the close. Prints a transcript and the interesting lines of the driver's trace.
#
# Second half: a PassThru session with llusbrv through velarv-passthru. A second virtual
# Vela RV with bootloader and installer but no PassThru firmware is plugged in; Init installs
# the firmware from the sample image rvpt0105.bin into its flash and starts it; raw blocks go
# back and forth; the device is pulled out, Write and Read return 0 and the removal balloon
# shows; then Deinit. Prints the layer's trace lines about the bring-up and the removal.
#
# Third part (Linux build, also with --wine): velarv-flash flashes bootloader, installer and
# application images into a virtual Vela RV from a sample update.cfg (scripts/demo_flash.sh).
# Installs the missing build packages first (as root, or through sudo).
#
#   scripts/demo.sh          the Linux driver library and host
#   scripts/demo.sh --wine   the Windows x86_64 driver DLL and velarv-host.exe under Wine,
#                            talking to the native daemon over TCP on 127.0.0.1
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${VELARV_JOBS:-2}
wine=
case ${1:-} in
--wine) wine=1 ;;
"") ;;
*)
    echo "usage: scripts/demo.sh [--wine]" >&2
    exit 2
    ;;
esac

# Configures PRESET, then builds TARGETS in build/PRESET; the logs are shown on failure only.
build() {
    local preset=$1
    shift
    if ! cmake --preset "$preset" >"build/$preset.configure.log" 2>&1; then
        cat "build/$preset.configure.log"
        exit 1
    fi
    echo "Building $* (build/$preset) ..."
    if ! cmake --build "build/$preset" -j "$jobs" --target "$@" \
        >"build/$preset.demo-build.log" 2>&1; then
        tail -n 40 "build/$preset.demo-build.log"
        exit 1
    fi
}

if [ -n "$wine" ]; then
    scripts/setup.sh
else
    scripts/setup.sh --native
fi
mkdir -p build
if [ -n "$wine" ]; then
    build release velarv-sim velarv_firmware
    build mingw-x86_64 TnVelaRV velarv-host velarv-sim llusbrv velarv-passthru
    lib=$root/build/mingw-x86_64/bin/TnVelaRV.dll
    host=$root/build/mingw-x86_64/bin/velarv-host.exe
    ptlib=$root/build/mingw-x86_64/bin/llusbrv.dll
    pthost=$root/build/mingw-x86_64/bin/velarv-passthru.exe
else
    build release TnVelaRV velarv-host velarv-sim velarv_firmware llusbrv velarv-passthru
    lib=$(ls "$root"/build/release/bin/*TnVelaRV.so)
    host=$root/build/release/bin/velarv-host
    ptlib=$root/build/release/bin/libllusbrv.so
    pthost=$root/build/release/bin/velarv-passthru
fi
firmware=$root/build/release/firmware
sim=$root/build/release/bin/velarv-sim

work=$(mktemp -d)
daemon=
cleanup() {
    if [ -n "$daemon" ]; then
        kill "$daemon" 2>/dev/null || true
        wait "$daemon" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# The driver's home: the library, its runtime firmware and (when it exists) its trace.
home=$work/Tarnic/Interfaces/VelaRV
mkdir -p "$home"
cp "$lib" "$home/"
cp "$firmware/vmrvcl21.h86" "$home/"
: >"$home/DebugLog.txt" # the trace is written only when its file exists
dll=$home/$(basename "$lib")
if [ -n "$wine" ]; then
    cp "$host" "$home/"
    prefix=$root/build/wine-demo
    scripts/wine-env.sh up "$prefix"
    wine_run() { scripts/wine-run.sh "$prefix" "$@"; }
    # Windows paths of the files, and the driver's key in the prefix's registry.
    dll_arg=$(wine_run winepath -w "$dll" 2>/dev/null | tr -d '\r')
    wine_run reg add 'HKLM\Software\Norda Velmar GmbH\Tarnic\Interfaces\TNN4vmrv' /v Dll \
        /t REG_SZ /d "$dll_arg" /f >/dev/null 2>&1
    registry="HKLM\\...\\TNN4vmrv \"Dll\" in the Wine prefix build/wine-demo"
    "$sim" serve --tcp 0 --device pid=0x09,serial=000512 >"$work/sim.log" 2>&1 &
    daemon=$!
    address=
    for _ in $(seq 1 100); do
        address=$(sed -n 's/^velarv-sim: serving //p' "$work/sim.log")
        [ -n "$address" ] && break
        sleep 0.1
    done
    sim_address=(--address "$address")
    # A session that does not end within five minutes is stopped and fails the demo.
    run_host() { timeout -k 5 300 scripts/wine-run.sh "$prefix" "$home/$(basename "$host")" "$@"; }
else
    dll_arg=$dll
    cat >"$work/velarv.reg" <<EOF
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\Software\\Norda Velmar GmbH\\Tarnic\\Interfaces\\TNN4vmrv]
"Dll"="$dll"
EOF
    export VELARV_REGISTRY="$work/velarv.reg"
    registry="$VELARV_REGISTRY (\"Dll\" names the library; its folder holds vmrvcl21.h86)"
    socket=$work/velarv-sim.sock
    address=unix:$socket
    "$sim" serve --socket "$socket" --device pid=0x09,serial=000512 >"$work/sim.log" 2>&1 &
    daemon=$!
    for _ in $(seq 1 100); do
        [ -S "$socket" ] && break
        sleep 0.1
    done
    [ -S "$socket" ] || address=
    sim_address=(--socket "$socket")
    run_host() { "$host" "$@"; }
fi
if [ -z "$address" ]; then
    echo "velarv-sim did not start:"
    cat "$work/sim.log"
    exit 1
fi
export VELARV_DEVICE_BUS=$address

cat <<EOF

=== Vela RV demo ===
Driver library : $dll_arg
Registry       : $registry
Device bus     : $VELARV_DEVICE_BUS (velarv-sim, one virtual Vela RV, serial 000512)
Device state   : $("$sim" list "${sim_address[@]}")
The device runs only its bootloader; the driver must load its runtime firmware first.

Transcript: "wr N: bytes" is a record the host wrote (N: result of TNWROBJECT),
"rd N: bytes" a record it read (N: result of TNRDOBJECT); "=" lines say what it is.
EOF

# The open record: device index 0, no short firmware name (the default file is used).
open=1e000200$(printf '0%.0s' $(seq 1 52))
# Shell commands that the host runs between records: the device's state as the simulator
# sees it, and a CAN frame delay report of the device. Under Wine they go to cmd.exe: the
# device's state is left out there.
show_state="@run:printf '       (the simulator now lists the device as: '; '$sim' list ${sim_address[*]} | cut -d' ' -f1-2 | tr -d '\\n'; echo ')'"
can_delay=("@run:'$sim' control ${sim_address[*]} 000512 can-delay=1500" "@read:1000")
if [ -n "$wine" ]; then
    # The host runs its commands through cmd.exe there: the Windows build of velarv-sim asks
    # the native daemon over TCP.
    sim_exe=$(wine_run winepath -w "$root/build/mingw-x86_64/bin/velarv-sim.exe" 2>/dev/null |
        tr -d '\r')
    can_delay=("@run:$sim_exe control --address $address 000512 can-delay=1500" "@read:1000")
elif ! "$sim" --help | grep '^  velarv-sim control' >/dev/null; then
    # Without the simulator's control command, the device's echo mode (simulator record F7 01) plays a report of 1500 us back to the host.
    can_delay=("@say:       (played back by the simulator's echo mode: F7 01 on, the report, F7 01 off)"
        04f70101 08031f00dc050000 04f70100)
fi
if [ -n "$wine" ]; then
    show_state="@read:0"
fi

run_host --lib "$dll_arg" --explain --settle 400 --wait 500 \
    "@say:--- 1. Open the channel (the driver downloads vmrvcl21.h86 into the device's RAM)" \
    "$open" \
    "$show_state" \
    "@say:--- 2. Information request" 030006 \
    "@say:--- 3. K-line: start a diagnostic session (service 10 89)" 06f02a001089 \
    "@say:--- 4. K-line: read the ECU identification (service 1A 90)" 06f02a001a90 \
    "@say:--- 5. K-line: a service the ECU does not know (85): negative answer 7F 85 11" \
    05f02a0085 \
    "@say:--- 6. CAN: tester present (3E 00) to 0x7E0, answered from 0x7E8" \
    11f12000e007000008023e000000000000 \
    "@say:--- 7. CAN: read data by identifier F190 (22 F1 90), functional request to 0x7DF" \
    11f12000df070000080322f19000000000 \
    "@say:--- 8. The device reports a CAN frame delay (also shown as the tray tip)" \
    "${can_delay[@]}" \
    "@say:--- 9. Close the channel (the driver sends the channel stop record 04 03 0A 00)" \
    030004 \
    "@say:--- 10. A record after the close is refused with 4" 06f02a001089

echo
echo "Device state after the close: $("$sim" list "${sim_address[@]}")"
echo
echo "--- The driver's trace ($home/DebugLog.txt), the lines about the open and close:"
tr -d '\r' <"$home/DebugLog.txt" |
    grep -a -E 'DriverOpen|FW name|Open device|Firmware|device id|DLL Version|DriverClose$|tx: 04 03 0a 00$|device removed' |
    sed 's/^/    /' || true

# ---- Second half: a PassThru session with llusbrv ----------------------------------------

# The PassThru layer's files: the library, velarv-passthru and the firmware file that the
# "Firmware" value names.
pthome=$work/PassThru/VelaRV
mkdir -p "$pthome"
cp "$ptlib" "$pthost" "$firmware/rvpt0105.bin" "$pthome/"
ptkey='Software\Norda Velmar GmbH\J2534\VelaRV'
"$sim" plug "${sim_address[@]}" pid=0x09,serial=000513 >/dev/null
if [ -n "$wine" ]; then
    fw_arg=$(wine_run winepath -w "$pthome/rvpt0105.bin" 2>/dev/null | tr -d '\r')
    wine_run reg add "HKLM\\$ptkey\\Parameter" /v Firmware /t REG_SZ /d "$fw_arg" /f \
        >/dev/null 2>&1
    wine_run reg add "HKLM\\$ptkey\\Parameter" /v BC /t REG_SZ /d 500000 /f >/dev/null 2>&1
    wine_run reg add "HKLM\\$ptkey\\Parameter" /v "USB Device" /t REG_DWORD /d 9 /f \
        >/dev/null 2>&1
    ptregistry="HKLM\\$ptkey in the Wine prefix build/wine-demo"
    pttrace_arg=$(wine_run winepath -w "$work/passthru-trace.txt" 2>/dev/null | tr -d '\r')
    ptlib_arg=$(wine_run winepath -w "$pthome/$(basename "$ptlib")" 2>/dev/null | tr -d '\r')
    # The session's commands run through cmd.exe: the Windows build of velarv-sim.
    unplug_cmd="$sim_exe unplug --address $address 000513"
    # As for the driver's host: a session that does not end within five minutes fails the demo.
    run_passthru() {
        VELARV_PASSTHRU_TRACE=$pttrace_arg timeout -k 5 300 \
            scripts/wine-run.sh "$prefix" "$pthome/$(basename "$pthost")" "$@"
    }
    balloon_note="(under Wine it goes to Wine's notification area)"
else
    cat >>"$work/velarv.reg" <<EOF

[HKEY_LOCAL_MACHINE\\$ptkey]

[HKEY_LOCAL_MACHINE\\$ptkey\\Parameter]
"Firmware"="$pthome/rvpt0105.bin"
"BC"="500000"
"USB Device"=dword:00000009
EOF
    ptregistry="$VELARV_REGISTRY"
    ptlib_arg=$pthome/$(basename "$ptlib")
    unplug_cmd="'$sim' unplug ${sim_address[*]} 000513"
    run_passthru() {
        VELARV_PASSTHRU_TRACE=$work/passthru-trace.txt "$pthome/$(basename "$pthost")" "$@"
    }
    balloon_note="(the Linux notification area writes it to stderr: the \"velarv tray\" line)"
    # With a session bus the balloon becomes a desktop notification; a monitor shows the call.
    if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-monitor >/dev/null &&
        busctl --user status org.freedesktop.Notifications >/dev/null 2>&1; then
        balloon_note="as a desktop notification (look at the desktop's notifications; the Notify call is printed below)"
        dbus-monitor --session \
            "type='method_call',interface='org.freedesktop.Notifications',member='Notify'" \
            >"$work/notify-monitor.txt" 2>/dev/null &
        notify_monitor=$!
        sleep 0.5
    fi
fi

cat <<EOF

=== Second half: a PassThru session with llusbrv ===
Library        : $ptlib_arg
Registry       : $ptregistry
                 key $ptkey\\Parameter: "Firmware" (rvpt0105.bin,
                 PassThru firmware 01.05), "BC", "USB Device" 9 (Vela RV)
Device state   : $("$sim" list "${sim_address[@]}" | grep 000513)
The new device has its bootloader and installer but no PassThru firmware: Init installs it
from the image into the device's flash and starts it. Raw blocks then go through the
PassThru firmware's loopback; the device is pulled out, Write and Read return 0 and the
removal balloon shows $balloon_note;
it shows once for the removal notice and again for the device-tree change after it, when the
connection's driver test fails on its closed port. Deinit ends the connection.

EOF
run_passthru --lib "$ptlib_arg" --key "$ptkey" --serial 513 \
    --write 0102030405 --wait 1000 --read \
    --write a0a1a2a3a4a5a6a7a8a9aaabacadaeaf --expect a0a1a2a3a4a5a6a7a8a9aaabacadaeaf \
    --run "$unplug_cmd" --sleep 500 --expect-gone 2>&1
if [ -n "${notify_monitor:-}" ]; then
    sleep 0.5
    kill "$notify_monitor" 2>/dev/null || true
    echo
    echo "--- The Notify calls on the session bus (replaces_id 0: a new notification):"
    awk '/^(signal|method|error)/ { on = / member=Notify$/; n = 0; next }
        on && /^ +uint32/ { replaces = $2 }
        on && /^ +string/ { n++; sub(/^ +string /, "");
                            if (n == 2) icon = $0; if (n == 3) summary = $0; if (n == 4) body = $0 }
        on && /variant +byte/ { printf "    summary %s\n    body    %s\n    icon %s, urgency %s (2: critical), replaces_id %s\n",
                                       summary, body, icon, $NF, replaces }' \
        "$work/notify-monitor.txt" | grep . || echo "    (none seen)"
fi
echo
echo "Device state after the session: $("$sim" list "${sim_address[@]}" | grep 000513)"
echo
echo "--- The layer's trace (VELARV_PASSTHRU_TRACE), the lines about the bring-up and the removal:"
tr -d '\r' <"$work/passthru-trace.txt" |
    grep -a -E 'GetInfoBlock|Firmware has started|Serialnr|-->|DBT_|TestDriver|error' |
    sed 's/^/    /' || true

# ---- Third part: the update tool's job from a script ------------------------------------
echo
echo "=== Third part: a scripted firmware update with velarv-flash ==="
# A daemon of its own, with the flash kept in a state folder over a restart.
env -u VELARV_DEVICE_BUS scripts/demo_flash.sh "$root/build/release"
echo
echo "=== Demo finished ==="
