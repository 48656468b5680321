#!/bin/bash
# The MSI as a technician meets it, in a fresh Wine prefix of its own: install, the files,
# settings and Start-menu entries, a driver session and a PassThru session with the
# installed programs against velarv-sim, the entry in the installed programs, a refused
# package of the other architecture, a changed setting that an upgrade to a newer package
# and a repair keep, a refused downgrade, and the uninstall through the entry's command
# (settings that were there before stay, and so do the technician's settings).
#
#   msi_wine_test.sh MSI WXS ARCH VERSION BUILD_DIR WORK_DIR WIXL SCRIPTS_DIR FIXUPS
#
# MSI the package under test, WXS its generated source (the newer package is made from it),
# ARCH x86 or x64, VERSION its product version (X.Y.Z), BUILD_DIR the build's top folder,
# WORK_DIR scratch space (emptied), WIXL the wixl program, SCRIPTS_DIR the wine scripts,
# FIXUPS the script that completes a package wixl made (sh FIXUPS MSI).
set -u

[ $# -eq 9 ] || { echo "usage: msi_wine_test.sh MSI WXS ARCH VERSION BUILD_DIR WORK_DIR WIXL SCRIPTS_DIR FIXUPS" >&2; exit 2; }
msi=$1 wxs=$2 arch=$3 version=$4 build=$5 work=$6 wixl=$7 scripts=$8 fixups=$9

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
ok() { echo "ok: $*"; }
# A failure that makes the steps after it meaningless.
fatal() {
    echo "FAIL: $*"
    echo "stopped after $((failures + 1)) failure(s)"
    exit 1
}

wine_flag=""
[ "$arch" = x86 ] && wine_flag=--win32
prefix=$work/prefix
# A run that was killed may have left its server up.
[ -d "$prefix" ] && "$scripts/wine-env.sh" $wine_flag stop "$prefix" >/dev/null 2>&1
rm -rf "$work"
mkdir -p "$work"
sim_pid=""
passed=""
# The prefix (some 700 MB) is kept only when something failed.
cleanup() {
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null
    "$scripts/wine-env.sh" $wine_flag stop "$prefix" >/dev/null 2>&1
    [ -n "$passed" ] && rm -rf "$prefix"
}
trap cleanup EXIT
trap 'exit 1' TERM INT

# The limits below are for this machine; VELARV_TEST_TIME_SCALE (the build's setting) widens
# them on a slower one.
scale=${VELARV_TEST_TIME_SCALE:-1}
# wine PROGRAM ARGS...: one Windows program in the test's prefix; none may take longer than
# two minutes.
wine() {
    timeout -k 5 $((120 * scale)) "$scripts/wine-run.sh" $wine_flag "$prefix" "$@"
}
# msiexec NAME PACKAGE-OR-CODE-ARGS...: msiexec with its verbose log in C:\NAME.log, no user
# interface; returns msiexec's exit code.
msiexec() {
    local name=$1
    shift
    wine msiexec "$@" /qn /l*v "C:\\$name.log"
}
# msi_log NAME: the end of that log without its property list, shown where an msiexec run
# did not end as it should.
msi_log() {
    local log=$prefix/drive_c/$1.log
    if [ ! -f "$log" ]; then
        echo "--- no C:\\$1.log: msiexec did not start"
        return
    fi
    echo "--- the end of C:\\$1.log"
    tr -d '\000\r' <"$log" | grep -v '^Property(' | tail -n 30
}
# windows_path FILE: its path for Windows programs in the prefix; fails without one.
windows_path() {
    local w
    w=$(wine winepath -w "$1" 2>/dev/null | tr -d '\r')
    [ -n "$w" ] && echo "$w"
}
# The unix path of a Windows path in the prefix (C:\ only).
unix_path() {
    local p=${1#C:\\}
    echo "$prefix/drive_c/${p//\\//}"
}
# reg_value KEY NAME: "TYPE VALUE" of a value under HKLM, empty when there is none.
reg_value() {
    wine reg query "HKLM\\$1" /v "$2" 2>/dev/null | tr -d '\r' |
        sed -n "s/^ *$2 \{4\}\(REG_[A-Z_]*\) \{4\}\(.*\)$/\1 \2/p"
}
reg_key_exists() {
    wine reg query "HKLM\\$1" >/dev/null 2>&1
}
# The products in the uninstall list called "Vela RV" (the x64 package: "Vela RV (x64 test
# build)"), one "CODE VERSION" line each.
installed_products() {
    wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null |
        tr -d '\r' | awk '
            /^HKEY_/ { key = $0; sub(/.*\\/, "", key); name = ""; ver = ""; next }
            /^ +DisplayName +REG_SZ +Vela RV( \(x64 test build\))?$/ { name = 1 }
            /^ +DisplayVersion +REG_SZ / { ver = $3 }
            /^$/ { if (name) print key, ver; name = "" }
            END { if (name) print key, ver }'
}
# The product code of a package.
product_code() {
    msiinfo export "$1" Property | tr -d '\r' | awk -F'\t' '$1 == "ProductCode" { print $2 }'
}

step() { echo; echo "=== $*"; }

step "A fresh prefix"
"$scripts/wine-env.sh" $wine_flag start "$prefix" || fatal "the Wine prefix does not start"

# Settings of another product under the same keys: an uninstall must not take them along.
other_key='Software\Norda Velmar GmbH\Tarnic\Interfaces\TNN4other'
wine reg add "HKLM\\$other_key" /v Dll /t REG_SZ /d 'C:\Other\TnOther.dll' /f >/dev/null 2>&1
[ "$(reg_value "$other_key" Dll)" = 'REG_SZ C:\Other\TnOther.dll' ] ||
    fatal "the other product's setting could not be made"

dir='C:\Program Files\Norda Velmar\Vela RV'
udir=$(unix_path "$dir")
driver_key='Software\Norda Velmar GmbH\Tarnic\Interfaces\TNN4vmrv'
pt_key='Software\Norda Velmar GmbH\Vela RV\PassThru'
product_key='Software\Norda Velmar GmbH\Vela RV'
files=(ConfigVelaRV.exe TnVelaRV.dll UpdateVelaRV.exe VMRVK1.H86 llusbrv.dll rvpt0105.bin
       velarv-flash.exe velarv-host.exe velarv-passthru.exe vmrvcl21.h86)
# The build's copy of an installed file.
source_of() {
    case $1 in
    *.exe | *.dll) echo "$build/bin/$1" ;;
    *) echo "$build/firmware/$1" ;;
    esac
}
# check_files WHAT [FILE=SOURCE]...: the installed folder holds exactly the product's files,
# each equal to its source (the build's file unless given).
check_files() {
    local what=$1
    shift
    local -A source=()
    local f
    for f in "${files[@]}"; do source[$f]=$(source_of "$f"); done
    for f in "$@"; do source[${f%%=*}]=${f#*=}; done
    local listed
    listed=$(cd "$udir" 2>/dev/null && ls -A | LC_ALL=C sort | tr '\n' ' ')
    local expected
    expected=$(printf '%s\n' "${files[@]}" | LC_ALL=C sort | tr '\n' ' ')
    if [ "$listed" != "$expected" ]; then
        fail "$what: the folder $dir holds [${listed% }], expected [${expected% }]"
        return
    fi
    local before=$failures
    for f in "${files[@]}"; do
        cmp -s "$udir/$f" "${source[$f]}" || fail "$what: $f differs from ${source[$f]}"
    done
    [ $failures -eq $before ] && ok "$what: the ${#files[@]} files in $dir"
}
# The Start-menu folder: Wine puts a per-machine package's entries in the common or in the
# user's Programs folder; exactly one of them.
menu_dirs() {
    find "$prefix/drive_c" -type d -name 'Norda Tarnic Vela RV' 2>/dev/null
}
# check_settings WHAT [BC]: the installed settings, "BC" as given (default 500000).
check_settings() {
    local what=$1 bc=${2:-500000} v before=$failures
    v=$(reg_value "$driver_key" Dll)
    [ "$v" = "REG_SZ $dir\\TnVelaRV.dll" ] || fail "$what: \"Dll\" is [$v]"
    v=$(reg_value "$pt_key\\Parameter" Firmware)
    [ "$v" = "REG_SZ $dir\\rvpt0105.bin" ] || fail "$what: \"Firmware\" is [$v]"
    v=$(reg_value "$pt_key\\Parameter" BC)
    [ "$v" = "REG_SZ $bc" ] || fail "$what: \"BC\" is [$v], expected [$bc]"
    v=$(reg_value "$pt_key\\Parameter" "USB Device")
    [ "$v" = "REG_DWORD 0x9" ] || fail "$what: \"USB Device\" is [$v]"
    [ $failures -eq $before ] && ok "$what: the settings"
}

step "Install $(basename "$msi")"
msi_w=$(windows_path "$msi") || fatal "winepath gave no Windows path for $msi"
msiexec install /i "$msi_w"
rc=$?
[ $rc -eq 0 ] || { msi_log install; fatal "msiexec /i exited with $rc"; }
check_files "install"
check_settings "install"
mapfile -t menus < <(menu_dirs)
if [ ${#menus[@]} -ne 1 ]; then
    fail "install: ${#menus[@]} Start-menu folders \"Norda Tarnic Vela RV\": ${menus[*]}"
else
    before=$failures
    entries=$(ls -A "${menus[0]}" | LC_ALL=C sort | tr '\n' '|')
    [ "$entries" = "Update Vela RV.lnk|Vela RV PassThru Configurator.lnk|" ] ||
        fail "install: the Start-menu folder holds [$entries]"
    for pair in "Update Vela RV.lnk=UpdateVelaRV.exe" \
                "Vela RV PassThru Configurator.lnk=ConfigVelaRV.exe"; do
        link=${pair%%=*} target="$dir\\${pair#*=}"
        if [ ! -f "${menus[0]}/$link" ]; then
            fail "install: no Start-menu entry \"$link\""
        elif ! strings -a "${menus[0]}/$link" | grep -qxF "$target"; then
            fail "install: \"$link\" does not point to $target"
        fi
    done
    [ $failures -eq $before ] && ok "install: Start-menu entries in ${menus[0]#"$prefix/"}"
fi
products=$(installed_products)
first_code=$(product_code "$msi")
[ "$products" = "$first_code $version" ] ||
    fail "install: uninstall list has [$products], expected [$first_code $version]"

# The entry in the installed programs: the product's icon and folder.
entry='Software\Microsoft\Windows\CurrentVersion\Uninstall\'$first_code
v=$(reg_value "$entry" InstallLocation)
[ "$v" = "REG_SZ $dir\\" ] || [ "$v" = "REG_SZ $dir" ] || fail "install: InstallLocation is [$v]"
# Windows shows ARPPRODUCTICON as the entry's DisplayIcon; Wine keeps it as the product's
# ProductIcon (the icon copied into the Installer folder).
v=$(reg_value "$entry" DisplayIcon)
if [ -z "$v" ]; then
    v=$(wine reg query 'HKLM\Software\Classes\Installer\Products' /s 2>/dev/null | tr -d '\r' |
        awk '/^HKEY_/ { icon = ""; name = "" }
             /^ +ProductIcon +REG_SZ / { sub(/^ +ProductIcon +REG_SZ +/, ""); icon = $0 }
             /^ +ProductName +REG_SZ +Vela RV/ { name = 1 }
             /^$/ { if (name && icon != "") print "REG_SZ " icon; name = "" }
             END { if (name && icon != "") print "REG_SZ " icon }' | head -1)
fi
v=${v#REG_SZ }
if [ -z "$v" ]; then
    fail "install: the entry has no DisplayIcon (nor the product a ProductIcon)"
elif [ ! -s "$(unix_path "${v%%,*}")" ]; then
    fail "install: DisplayIcon [$v] names no file"
else
    ok "install: the entry's icon and folder"
fi

step "A package of the other architecture does not install beside it"
# The same source with the two upgrade codes swapped: what the other architecture's package
# finds and does.
other_src=$work/other
mkdir -p "$other_src"
x86_code=8D3D6BF0-6630-4AF3-A153-454017DA9751 x64_code=70C04AE2-D97F-49A0-A64B-B867ACA375FE
own_code=$x64_code other_code=$x86_code
[ "$arch" = x86 ] && own_code=$x86_code other_code=$x64_code
sed "s/$own_code/OWN-CODE/g; s/$other_code/$own_code/g; s/OWN-CODE/$other_code/g" "$wxs" >"$other_src/other.wxs"
other=$work/VelaRV-other-arch.msi
(cd "$build" && "$wixl" -a "$arch" -D ProductVersion="$version" -D UpgradeBelow="$version" \
    -o "$other" "$other_src/other.wxs") || fatal "wixl could not make the other architecture's package"
other_w=$(windows_path "$other") || fatal "winepath gave no Windows path for $other"
msiexec other /i "$other_w"
rc=$?
[ $rc -ne 0 ] || fail "other architecture: msiexec /i succeeded beside the installed package"
products=$(installed_products)
[ "$products" = "$first_code $version" ] ||
    fail "other architecture: uninstall list has [$products], expected only [$first_code $version]"

step "Sessions with the installed programs against velarv-sim"
state=$work/sim-state
mkdir -p "$state"
# The simulator is the build's; its devices keep their flash in the state folder.
"$scripts/wine-run.sh" $wine_flag "$prefix" "$build/bin/velarv-sim.exe" serve \
    --tcp 0 --state-dir "$(wine winepath -w "$state" 2>/dev/null | tr -d '\r')" \
    --device pid=0x09,serial=000512 >"$work/sim.log" 2>&1 &
sim_pid=$!
address=""
for _ in $(seq $((150 * scale))); do
    address=$(sed -n 's/^velarv-sim: serving //p' "$work/sim.log" 2>/dev/null | tr -d '\r')
    [ -n "$address" ] && break
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.2
done
[ -n "$address" ] || fatal "velarv-sim did not start: $(cat "$work/sim.log")"
export VELARV_DEVICE_BUS=$address

# The driver: velarv-host loads the library that "Dll" names, as the framework's host
# program does, and the library finds its firmware in that folder. Open (the runtime
# firmware goes into the device), information, a K-line request answered by the simulated
# vehicle, close.
dll=$(reg_value "$driver_key" Dll)
dll=${dll#REG_SZ }
open=1e000200$(printf '0%.0s' $(seq 1 52))
wine "$udir/velarv-host.exe" --lib "$dll" --explain --settle 400 --wait 500 "$open" 030006 \
    06f02a001089 030004 >"$work/host.txt" 2>&1
rc=$?
tr -d '\r' <"$work/host.txt" | sed 's/^/    /'
host=$(tr -d '\r' <"$work/host.txt")
[ $rc -eq 0 ] || fail "velarv-host exited with $rc"
grep -q '^ *= open result: channel open (empty text)$' <<<"$host" ||
    fail "velarv-host: the open did not succeed"
grep -q '^ *= information: device index 0, .* family VMRV' <<<"$host" ||
    fail "velarv-host: no information record"
grep -q '^rd 0: [0-9a-f][0-9a-f] f0 2b 00 ' <<<"$host" ||
    fail "velarv-host: no K-line answer"

# The PassThru layer with the installed settings: the device has no PassThru firmware, Init
# installs rvpt0105 into its flash; a block goes out and comes back.
wine "$build/bin/velarv-sim.exe" plug --address "$address" pid=0x09,serial=000513 >/dev/null 2>&1 ||
    fail "velarv-sim plug 000513 failed"
wine "$udir/velarv-passthru.exe" --key "$pt_key" --serial 513 --json \
    --write a0a1a2a3a4a5 --expect a0a1a2a3a4a5 >"$work/passthru.json" 2>"$work/passthru.err"
rc=$?
pt=$(tr -d '\r' <"$work/passthru.json")
echo "    $pt"
[ $rc -eq 0 ] || fail "velarv-passthru exited with $rc: $(cat "$work/passthru.err")"
lib_json=$(printf '%s' "$dir\\llusbrv.dll" | sed 's/\\/\\\\/g')
grep -qF "\"library\":\"$lib_json\"" <<<"$pt" ||
    fail "velarv-passthru: not the installed llusbrv.dll"
grep -qF '"init":0,' <<<"$pt" || fail "velarv-passthru: Init failed"
grep -qF '"firmwareCode":261,' <<<"$pt" || fail "velarv-passthru: the device runs no PassThru firmware"
grep -qF '{"step":"expect","bytes":"a0 a1 a2 a3 a4 a5","got":"a0 a1 a2 a3 a4 a5","ok":true}' <<<"$pt" ||
    fail "velarv-passthru: the block did not come back"
# What the simulator keeps of the device's flash: the image of the file that "Firmware"
# names, in the application slot (empty before).
# The slot file: a header line, the name, then the image; the .bin file: "0105" and the name
# on its first line, then the image.
slot_file=$state/000513/application.slot
{ [ "$(sed -n 2p "$slot_file")" = 01.05 ] &&
    cmp -s <(tail -n +3 "$slot_file") <(tail -n +2 "$udir/rvpt0105.bin"); } ||
    fail "velarv-sim: the flash of 000513 does not hold rvpt0105.bin ($(ls "$state/000513" | tr '\n' ' '))"
kill "$sim_pid" 2>/dev/null
wait "$sim_pid" 2>/dev/null
sim_pid=""
unset VELARV_DEVICE_BUS

step "The technician changes a setting and removes another"
wine reg add "HKLM\\$pt_key\\Parameter" /v BC /t REG_SZ /d 250000 /f >/dev/null 2>&1
wine reg delete "HKLM\\$pt_key\\Parameter" /v "USB Device" /f >/dev/null 2>&1
[ "$(reg_value "$pt_key\\Parameter" BC)" = "REG_SZ 250000" ] && [ -z "$(reg_value "$pt_key\\Parameter" "USB Device")" ] ||
    fatal "the settings could not be changed"

step "Upgrade to a newer package"
IFS=. read -r major minor build_no <<<"$version"
newer_version=$major.$minor.$((build_no + 1))
# The newer package from the same source, run where wixl finds the build's files; its
# VMRVK1.H86 is another file, so the files after the upgrade show which package put them.
newer_src=$work/newer
mkdir -p "$newer_src/firmware"
ln -s "$build/bin" "$newer_src/bin"
ln -s "$build/updater" "$newer_src/updater"
for f in vmrvcl21.h86 rvpt0105.bin; do cp "$build/firmware/$f" "$newer_src/firmware/"; done
cp "$build/firmware/vmrvcl21.h86" "$newer_src/firmware/VMRVK1.H86"
newer=$work/VelaRV-newer.msi
(cd "$newer_src" && "$wixl" -a "$arch" -D ProductVersion="$newer_version" \
    -D UpgradeBelow="$major.$minor.$((build_no + 2))" -o "$newer" "$wxs") &&
    sh "$fixups" "$newer" || fatal "wixl could not make the newer package"
newer_w=$(windows_path "$newer") || fatal "winepath gave no Windows path for $newer"
msiexec upgrade /i "$newer_w"
rc=$?
[ $rc -eq 0 ] || { msi_log upgrade; fatal "msiexec /i of the newer package exited with $rc"; }
products=$(installed_products)
newer_code=$(product_code "$newer")
[ "$products" = "$newer_code $newer_version" ] ||
    fail "upgrade: uninstall list has [$products], expected only [$newer_code $newer_version]"
check_files "upgrade" "VMRVK1.H86=$build/firmware/vmrvcl21.h86"
# The changed "BC" stays, the removed "USB Device" is back.
check_settings "upgrade" 250000

step "Repair"
# A repair of the installed product from its package, machine settings rewritten (m).
msiexec repair /i "$newer_w" REINSTALL=ALL REINSTALLMODE=omus
rc=$?
[ $rc -eq 0 ] || { msi_log repair; fail "the repair (msiexec /i ... REINSTALL=ALL REINSTALLMODE=omus) exited with $rc"; }
check_settings "repair" 250000
[ "$(menu_dirs | wc -l)" -eq 1 ] || fail "upgrade: not one Start-menu folder"

step "The older package does not go over the newer one"
msiexec downgrade /i "$msi_w"
rc=$?
[ $rc -ne 0 ] || fail "downgrade: msiexec /i of the older package succeeded"
products=$(installed_products)
[ "$products" = "$newer_code $newer_version" ] ||
    fail "downgrade: uninstall list has [$products], expected only [$newer_code $newer_version]"
check_files "after the refused downgrade" "VMRVK1.H86=$build/firmware/vmrvcl21.h86"

step "Uninstall with the entry's command, whichever file installed the product"
# README: msiexec /x {PRODUCT-CODE}, the code of the entry's key (its UninstallString).
uninstall=$(reg_value "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$newer_code" UninstallString)
uninstall=${uninstall#* }
case "$uninstall" in
[Mm]si[Ee]xec.exe\ /[Xx]"$newer_code" | [Mm]si[Ee]xec.exe\ /[Ii]"$newer_code") ;;
*) fail "uninstall: the entry's UninstallString is [$uninstall]" ;;
esac
msiexec uninstall /x "$newer_code"
rc=$?
[ $rc -eq 0 ] || { msi_log uninstall; fail "msiexec /x $newer_code exited with $rc"; }
[ ! -e "$(unix_path 'C:\Program Files\Norda Velmar')" ] ||
    fail "uninstall: left $(find "$(unix_path 'C:\Program Files\Norda Velmar')" | tr '\n' ' ')"
[ -z "$(menu_dirs)" ] || fail "uninstall: Start-menu folder left: $(menu_dirs)"
reg_key_exists "$driver_key" && fail "uninstall: the key HKLM\\$driver_key is left"
# The technician's settings stay (and so their keys); everything else of the product goes.
[ -z "$(reg_value "$product_key" InstallDir)" ] || fail "uninstall: \"InstallDir\" is left"
[ -z "$(reg_value "$pt_key\\Parameter" Firmware)" ] || fail "uninstall: \"Firmware\" is left"
[ "$(reg_value "$pt_key\\Parameter" BC)" = "REG_SZ 250000" ] ||
    fail "uninstall: the changed \"BC\" is gone: [$(reg_value "$pt_key\\Parameter" BC)]"
[ "$(reg_value "$pt_key\\Parameter" "USB Device")" = "REG_DWORD 0x9" ] ||
    fail "uninstall: \"USB Device\" is gone"
[ "$(reg_value "$other_key" Dll)" = 'REG_SZ C:\Other\TnOther.dll' ] ||
    fail "uninstall: the other product's setting HKLM\\$other_key \"Dll\" is gone"
products=$(installed_products)
[ -z "$products" ] || fail "uninstall: uninstall list still has [$products]"

echo
if [ $failures -ne 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
passed=1
echo "all checks passed"
