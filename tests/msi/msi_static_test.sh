#!/bin/bash
# The MSI read with msitools, no Wine needed (the i686 package is checked this way on machines
# that cannot run it): summary, version and upgrade rows, the files and their contents, the
# folders, settings, Start-menu entries and the components' architecture.
#
#   msi_static_test.sh MSI ARCH PROJECT_VERSION BUILD_DIR WORK_DIR WINDRES
set -u

[ $# -eq 6 ] || { echo "usage: msi_static_test.sh MSI ARCH PROJECT_VERSION BUILD_DIR WORK_DIR WINDRES" >&2; exit 2; }
msi=$1 arch=$2 project_version=$3 build=$4 work=$5 windres=$6
# The product version has three fields: the project's patch and tweak share the third.
IFS=. read -r major minor patch tweak <<<"$project_version"
version=$major.$minor.$((patch * 100 + ${tweak:-0}))

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
[ -f "$msi" ] || { echo "FAIL: no package $msi"; exit 1; }

# The upgrade codes of the two packages: a changed code would install beside the old product.
case $arch in
x86) template='Intel;1033' program_files=ProgramFilesFolder win64=0
     upgrade_code='{8D3D6BF0-6630-4AF3-A153-454017DA9751}'
     other_code='{70C04AE2-D97F-49A0-A64B-B867ACA375FE}' product_name='Vela RV' ;;
x64) template='x64;1033' program_files=ProgramFiles64Folder win64=256
     upgrade_code='{70C04AE2-D97F-49A0-A64B-B867ACA375FE}'
     other_code='{8D3D6BF0-6630-4AF3-A153-454017DA9751}' product_name='Vela RV (x64 test build)' ;;
*) echo "unknown architecture $arch" >&2; exit 2 ;;
esac

# table NAME: the rows of a table (without its three header lines), tab-separated.
table() {
    msiinfo export "$msi" "$1" | tr -d '\r' | tail -n +4
}
# The value of a property.
property() {
    table Property | awk -F'\t' -v p="$1" '$1 == p { print $2 }'
}

summary=$(msiinfo suminfo "$msi")
grep -qxF "Subject: Vela RV $project_version ($arch)" <<<"$summary" ||
    fail "summary: $(grep Subject <<<"$summary")"
grep -qxF "Template: $template" <<<"$summary" ||
    fail "summary: want template $template: $(grep Template <<<"$summary")"

[ "$(property ProductVersion)" = "$version" ] ||
    fail "ProductVersion is $(property ProductVersion), want $version"
[ "$(property UpgradeCode)" = "$upgrade_code" ] ||
    fail "UpgradeCode is $(property UpgradeCode), want $upgrade_code"
[ "$(property ALLUSERS)" = 1 ] || fail "not a per-machine package (ALLUSERS)"

# The x64 package is the test build: its entry in the installed programs says so.
[ "$(property ProductName)" = "$product_name" ] ||
    fail "ProductName is [$(property ProductName)], want [$product_name]"

# Upgrade rows: every version up to this one is removed (maximum exclusive, the next one);
# a newer one is only detected, and the launch condition refuses to go over it. The other
# architecture's package is detected at any version and refused too: the two share files'
# names, settings and Start-menu entries.
build_no=$((patch * 100 + ${tweak:-0}))
upgrade=$(table Upgrade | awk -F'\t' '{ print $1 "|" $2 "|" $3 "|" $5 "|" $7 }' | sort)
want=$(printf '%s\n' "$upgrade_code|0.0.0|$major.$minor.$((build_no + 1))|256|VELARV_OLDER" \
                     "$upgrade_code|$version||2|VELARV_NEWER" \
                     "$other_code|0.0.0||258|VELARV_OTHER_ARCH" | sort)
[ "$upgrade" = "$want" ] || fail "Upgrade rows: [$upgrade], want [$want]"
table LaunchCondition | grep -q '^NOT VELARV_NEWER OR Installed	' ||
    fail "no launch condition against a newer installed version"
table LaunchCondition | grep -q '^NOT VELARV_OTHER_ARCH OR Installed	' ||
    fail "no launch condition against the other architecture's package"

# The installed programs' entry: an icon (ARPPRODUCTICON, a row of the Icon table) and the
# folder (ARPINSTALLLOCATION set from INSTALLDIR before the product is registered).
icon=$(property ARPPRODUCTICON)
[ -n "$icon" ] || fail "ARPPRODUCTICON is not set"
table Icon | cut -f1 | grep -qxF "$icon" || fail "the Icon table has no [$icon]: $(table Icon | cut -f1)"
action=$(table CustomAction | awk -F'\t' '$3 == "ARPINSTALLLOCATION" && $4 == "[INSTALLDIR]" { print $1 }')
if [ -z "$action" ]; then
    fail "no custom action sets ARPINSTALLLOCATION to [INSTALLDIR]"
else
    at=$(table InstallExecuteSequence | awk -F'\t' -v a="$action" '$1 == a { print $3 }')
    cost=$(table InstallExecuteSequence | awk -F'\t' '$1 == "CostFinalize" { print $3 }')
    validate=$(table InstallExecuteSequence | awk -F'\t' '$1 == "InstallValidate" { print $3 }')
    [ -n "$at" ] && [ "$at" -gt "$cost" ] && [ "$at" -lt "$validate" ] ||
        fail "$action runs at [$at], not between CostFinalize ($cost) and InstallValidate ($validate)"
fi
table InstallExecuteSequence | grep -q '^RemoveExistingProducts	' ||
    fail "RemoveExistingProducts is not scheduled"
table InstallExecuteSequence | grep -q '^FindRelatedProducts	' ||
    fail "FindRelatedProducts is not scheduled"

# The files: exactly these, each the build's, all into INSTALLDIR.
files="ConfigVelaRV.exe TnVelaRV.dll UpdateVelaRV.exe VMRVK1.H86 llusbrv.dll rvpt0105.bin velarv-flash.exe velarv-host.exe velarv-passthru.exe vmrvcl21.h86"
listed=$(table File | cut -f3 | LC_ALL=C sort | tr '\n' ' ')
[ "$listed" = "$files " ] || fail "File table: [$listed], want [$files]"
rm -rf "$work"
mkdir -p "$work"
if ! msiextract -C "$work" "$msi" >/dev/null; then
    fail "msiextract failed"
else
    for f in $files; do
        case $f in
        *.exe | *.dll) src=$build/bin/$f ;;
        *) src=$build/firmware/$f ;;
        esac
        got=$(find "$work" -type f -name "$f")
        if [ "$(wc -l <<<"$got")" -ne 1 ] || [ -z "$got" ]; then
            fail "$f: extracted [$got]"
        elif [[ $got != */"Norda Velmar/Vela RV/$f" ]]; then
            fail "$f: extracted to $got"
        elif ! cmp -s "$got" "$src"; then
            fail "$f: differs from $src"
        fi
    done
fi

# Each program and library with a version resource carries it into the File table, so
# Windows Installer's replacement rules compare versions (the command-line tools have none).
versioned=""
while IFS='|' read -r name file_version language; do
    case $name in *.exe | *.dll) ;; *) continue ;; esac
    want=$("$windres" -i "$build/bin/$name" -O rc 2>/dev/null |
        sed -n 's/^ *FILEVERSION \([0-9]*\), *\([0-9]*\), *\([0-9]*\), *\([0-9]*\)\r\?$/\1.\2.\3.\4/p')
    [ "$file_version" = "$want" ] || fail "$name: File.Version is [$file_version], its resource says [$want]"
    [ -z "$want" ] || [ -n "$language" ] || fail "$name: File.Language is empty"
    [ -n "$want" ] && versioned="$versioned $name"
done < <(table File | awk -F'\t' '{ print $3 "|" $5 "|" $6 }')
[ "$versioned" = " TnVelaRV.dll llusbrv.dll UpdateVelaRV.exe ConfigVelaRV.exe" ] ||
    fail "versioned files:$versioned, expected the two libraries and the two dialog programs"

dirs=$(table Directory | LC_ALL=C sort)
for row in "INSTALLDIR	MakerDir	Vela RV" "MakerDir	$program_files	Norda Velmar" \
           "MenuDir	ProgramMenuFolder	Norda Tarnic Vela RV"; do
    grep -qxF "$row" <<<"$dirs" || fail "Directory table lacks [$row]"
done
table Component | cut -f3 | LC_ALL=C sort -u | tr '\n' ' ' | grep -qx 'INSTALLDIR MakerDir MenuDir ' ||
    fail "components outside INSTALLDIR, MakerDir and MenuDir: $(table Component | cut -f1,3 | tr '\n' ' ')"

# Settings (root 2: HKEY_LOCAL_MACHINE), with the installed folder in the paths.
registry=$(table Registry | cut -f2-5 | LC_ALL=C sort)
want=$(LC_ALL=C sort <<'EOF'
2	Software\Norda Velmar GmbH\Tarnic\Interfaces\TNN4vmrv	Dll	[INSTALLDIR]TnVelaRV.dll
2	Software\Norda Velmar GmbH\Vela RV\PassThru\Parameter	Firmware	[INSTALLDIR]rvpt0105.bin
2	Software\Norda Velmar GmbH\Vela RV\PassThru\Parameter	BC	500000
2	Software\Norda Velmar GmbH\Vela RV\PassThru\Parameter	USB Device	#9
2	Software\Norda Velmar GmbH\Vela RV	InstallDir	[INSTALLDIR]
EOF
)
[ "$registry" = "$want" ] || fail "Registry rows:
$registry
want:
$want"
# No row that deletes a whole key on uninstall ("-" as name): keys are shared with others.
table Registry | cut -f4 | grep -qx -- '-' && fail "a Registry row removes a whole key"
[ -z "$(table RemoveRegistry 2>/dev/null)" ] || fail "RemoveRegistry rows: $(table RemoveRegistry)"

shortcuts=$(table Shortcut | cut -f2,3,5 | LC_ALL=C sort)
want=$(LC_ALL=C sort <<'EOF'
MenuDir	Update Vela RV	[INSTALLDIR]UpdateVelaRV.exe
MenuDir	Vela RV PassThru Configurator	[INSTALLDIR]ConfigVelaRV.exe
EOF
)
[ "$shortcuts" = "$want" ] || fail "Shortcut rows: [$shortcuts], want [$want]"
# The maker's folder is the key path of its component, which creates it (ICE18).
table CreateFolder | grep -qxF "MakerDir	MakerFolder" || fail "MakerFolder has no CreateFolder row"
[ -z "$(table Component | awk -F'\t' '$1 == "MakerFolder" { print $6 }')" ] ||
    fail "MakerFolder's key path is not its folder"
# The two folders that are not the product's alone go when they are empty.
for folder in MenuDir MakerDir; do
    table RemoveFile | awk -F'\t' -v d=$folder '$4 == d && $5 == 2 { found = 1 } END { exit !found }' ||
        fail "the folder $folder is not removed on uninstall"
done

# The technician's settings are NeverOverwrite (128) and Permanent (16), and installed only
# when a search did not find the value; the rest none of it.
while IFS='|' read -r component attributes condition; do
    case $component in
    PassThruBC | PassThruUsbDevice)
        [ $((attributes & 144)) -eq 144 ] || fail "$component is not NeverOverwrite and Permanent ($attributes)"
        property=VELARV_BC_SET name=BC
        [ "$component" = PassThruUsbDevice ] && property=VELARV_USB_DEVICE_SET name="USB Device"
        [ "$condition" = "NOT $property" ] || fail "$component's condition is [$condition]"
        table AppSearch | grep -q "^$property	" || fail "no search sets $property"
        table RegLocator | awk -F'\t' -v n="$name" '$4 == n { found = 1 } END { exit !found }' ||
            fail "no registry search for \"$name\"" ;;
    *)
        [ $((attributes & 144)) -eq 0 ] || fail "$component is NeverOverwrite or Permanent ($attributes)"
        [ -z "$condition" ] || fail "$component has the condition [$condition]" ;;
    esac
done < <(table Component | awk -F'\t' '{ print $1 "|" $4 "|" $5 }')
for component in PassThruBC PassThruUsbDevice; do
    table Component | cut -f1 | grep -qx "$component" || fail "no component $component"
done

# 64-bit components in the x64 package (its settings go to the 64-bit view), none in x86.
wrong=$(table Component | awk -F'\t' -v w="$win64" 'int($4 / 256) % 2 * 256 != w { print $1 }' | tr '\n' ' ')
[ -z "$wrong" ] || fail "components with the wrong 64-bit flag: $wrong"

if [ $failures -ne 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "all checks passed: $(basename "$msi")"
