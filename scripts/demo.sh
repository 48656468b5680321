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
# Installs the missing build packages first (as root, or through sudo).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${VELARV_JOBS:-2}

scripts/setup.sh --native
mkdir -p build
if ! cmake --preset release >build/release.configure.log 2>&1; then
    cat build/release.configure.log
    exit 1
fi
echo "Building TnVelaRV, velarv-host, velarv-sim and the sample firmware (build/release) ..."
if ! cmake --build build/release -j "$jobs" --target TnVelaRV velarv-host velarv-sim \
    velarv_firmware >build/release.demo-build.log 2>&1; then
    tail -n 40 build/release.demo-build.log
    exit 1
fi
bin=$root/build/release/bin
firmware=$root/build/release/firmware
lib=$(ls "$bin"/*TnVelaRV.so)
sim=$bin/velarv-sim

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
cat >"$work/velarv.reg" <<EOF
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\Software\\Norda Velmar GmbH\\Tarnic\\Interfaces\\TNN4vmrv]
"Dll"="$dll"
EOF
export VELARV_REGISTRY="$work/velarv.reg"
socket=$work/velarv-sim.sock
export VELARV_DEVICE_BUS="unix:$socket"

"$sim" serve --socket "$socket" --device pid=0x09,serial=000512 >"$work/sim.log" 2>&1 &
daemon=$!
for _ in $(seq 1 100); do
    [ -S "$socket" ] && break
    sleep 0.1
done
if [ ! -S "$socket" ]; then
    echo "velarv-sim did not start:"
    cat "$work/sim.log"
    exit 1
fi

cat <<EOF

=== Vela RV demo ===
Driver library : $dll
Registry file  : $VELARV_REGISTRY ("Dll" names the library; its folder holds vmrvcl21.h86)
Device bus     : $VELARV_DEVICE_BUS (velarv-sim, one virtual Vela RV, serial 000512)
Device state   : $("$sim" list --socket "$socket")
The device runs only its bootloader; the driver must load its runtime firmware first.

Transcript: "wr N: bytes" is a record the host wrote (N: result of TNWROBJECT),
"rd N: bytes" a record it read (N: result of TNRDOBJECT); "=" lines say what it is.
EOF

# The open record: device index 0, no short firmware name (the default file is used).
open=1e000200$(printf '0%.0s' $(seq 1 52))
# Makes the device report a CAN frame delay of 1500 us, when the daemon takes such controls.
can_delay="'$sim' control --socket '$socket' 000512 can-delay=1500"

"$bin/velarv-host" --lib "$dll" --explain --settle 400 --wait 500 \
    "@say:--- 1. Open the channel (the driver downloads vmrvcl21.h86 into the device's RAM)" \
    "$open" \
    "@run:printf '       (the simulator now lists the device as: '; '$sim' list --socket '$socket' | cut -d' ' -f1-2 | tr -d '\\n'; echo ')'" \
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
    "@run:$can_delay" "@read:1000" \
    "@say:--- 9. Close the channel (the driver sends the channel stop record 04 03 0A 00)" \
    030004 \
    "@say:--- 10. A record after the close is refused with 4" 06f02a001089

echo
echo "Device state after the close: $("$sim" list --socket "$socket")"
echo
echo "--- The driver's trace ($home/DebugLog.txt), the lines about the open and close:"
tr -d '\r' <"$home/DebugLog.txt" |
    grep -a -E 'DriverOpen|FW name|Open device|Firmware|device id|DLL Version|DriverClose$|tx: 04 03 0a 00$|device removed' |
    sed 's/^/    /' || true
echo
echo "=== Demo finished ==="
