#!/usr/bin/env bash
# Builds the driver library TnVelaRV and the example host velarv-host, then plays a few
# exchanges a host program has with the driver and prints every record written and read.
# Installs the missing build packages first (as root, or through sudo). Build folder:
# build/release.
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
cmake --build build/release -j "$jobs" --target TnVelaRV velarv-host
bin=$root/build/release/bin
host=$bin/velarv-host
lib=$(ls "$bin"/*TnVelaRV.so)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The driver's settings as the framework's set-up leaves them: where the library is.
cat >"$work/velarv.reg" <<EOF
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\Software\\Norda Velmar GmbH\\Tarnic\\Interfaces\\TNN4vmrv]
"Dll"="$lib"
EOF
export VELARV_REGISTRY="$work/velarv.reg"
# No simulator listens here, so the driver finds no device.
export VELARV_DEVICE_BUS="unix:$work/no-simulator.sock"

step() {
    printf '\n--- %s\n' "$1"
    shift
    "$host" --lib "$lib" --wait 500 "$@"
}

step "information request (00 06) while the channel is closed: refused with 4" 030006
step "unknown driver-group identifier 0x05: accepted, answered with a general error record" \
    030005
step "record for the device (group 0x10) while the channel is closed: refused with 4" \
    0510200102
step "open record (00 02) for device index 0 with no device attached, then close (00 04)" \
    0d000200000000000000000000 030004
