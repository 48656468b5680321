#!/usr/bin/env bash
# The Debian packages as a user and a packager get them: builds them (preset "package"),
# runs lintian, looks into them (the split, versions, shlibs and symbols, version nodes,
# hardening, man pages, --version), installs, upgrades, removes and purges them in a
# throwaway root, unpacks them into a scratch root and builds the installed example hosts
# against that root twice (their CMakeLists.txt with find_package, their Makefile with
# pkg-config), then runs them against a velarv-sim started the way the packaged user unit
# starts it.
#
#   packaging/linux/check-packages.sh [--no-build]
#
# Exit status 0 when every check held; each failed check says what it found.
# Environment: VELARV_JOBS (build jobs, 2).
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
here=$root/packaging/linux
build=$root/build/package
jobs=${VELARV_JOBS:-2}
failures=0

fail() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}
step() { printf -- '--- %s\n' "$*"; }

if [ "${1:-}" != --no-build ]; then
    step "build (preset package)"
    cmake --preset package -S "$root" >"$root/build/package.configure.log" 2>&1 || {
        cat "$root/build/package.configure.log"
        exit 1
    }
    cmake --build "$build" -j "$jobs" || exit 1
fi

step "cpack"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >cpack.log 2>&1) || {
    cat "$build/cpack.log"
    exit 1
}
# The packages: a runtime package per library, named after its SONAME; the settings file;
# the command-line tools; the simulator; the GTK dialog programs; the development files.
packages="libtnvelarv2 libllusbrv2 velarv velarv-tools velarv-sim velarv-dialogs velarv-dev"
declare -A deb
for package in $packages; do
    deb[$package]=$(ls "$build/${package}"_*.deb 2>/dev/null)
done
for package in $packages; do
    if [ -z "${deb[$package]}" ]; then
        echo "FAILED: cpack made no package $package; it made:" >&2
        ls "$build"/*.deb >&2
        exit 1
    fi
done
ls -l "${deb[@]}"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/velarv-packages.XXXXXX")
sim_pid=
cleanup() {
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    rm -rf "$scratch"
}
trap cleanup EXIT

step "lintian"
lintian --tag-display-limit 0 "${deb[@]}" >"$scratch/lintian.txt" 2>&1
lintian_status=$?
grep -v '^running with root privileges' "$scratch/lintian.txt"
if grep -q '^E: ' "$scratch/lintian.txt"; then
    fail "lintian reports errors"
elif [ "$lintian_status" -ne 0 ]; then
    fail "lintian did not run through (exit status $lintian_status)"
fi
# Every warning that remains is listed, with its reason, in packaging/README.md.
for tag in $(sed -n 's/^W: [^:]*: \([a-z0-9+.-]*\).*/\1/p' "$scratch/lintian.txt" | sort -u); do
    grep -q -- "\`$tag\`" "$root/packaging/README.md" ||
        fail "lintian warning $tag is not listed in packaging/README.md"
done

step "package contents and relations"
sysroot=$scratch/root
mkdir -p "$sysroot"
for package in $packages; do
    dpkg-deb -x "${deb[$package]}" "$sysroot" || fail "dpkg-deb -x ${deb[$package]}"
    mkdir -p "$scratch/control/$package"
    dpkg-deb -e "${deb[$package]}" "$scratch/control/$package"
    dpkg-deb -c "${deb[$package]}" | awk '{print $6}' | sed 's#^\./#/#' >"$scratch/$package.list"
done
field() { dpkg-deb -f "${deb[$1]}" "$2"; }
# holds PACKAGE REGEX...: each path pattern is in that package.
holds() {
    local package=$1 pattern
    shift
    for pattern in "$@"; do
        grep -qE "$pattern" "$scratch/$package.list" || fail "$package holds no $pattern"
    done
}

# One version for all: the project's with a Debian revision, the changelog's top entry.
version=$(field velarv Version)
upstream=${version%-*}
[[ $version =~ ^[0-9.]+-[0-9]+$ ]] || fail "version $version has no Debian revision"
for package in $packages; do
    [ "$(field "$package" Version)" = "$version" ] ||
        fail "$package is version $(field "$package" Version), velarv $version"
    changelog=$sysroot/usr/share/doc/$package/changelog.Debian.gz
    if [ ! -f "$changelog" ]; then
        fail "$package has no changelog.Debian.gz"
    else
        zcat "$changelog" >"$scratch/changelog"
        top=$(dpkg-parsechangelog -l "$scratch/changelog" -S Version 2>/dev/null)
        [ "$top" = "$version" ] || fail "$package: the changelog's top entry is $top, not $version"
    fi
    [ -f "$sysroot/usr/share/doc/$package/copyright" ] || fail "$package has no copyright file"
done

libdir=$(dirname "$(find "$sysroot" -name 'libTnVelaRV.so.2' | head -1)")
home=${libdir#"$sysroot"}/velarv
for lib in TnVelaRV llusbrv; do
    package=$(echo "lib${lib}2" | tr '[:upper:]' '[:lower:]')
    file=$libdir/lib$lib.so.2
    soname=$(objdump -p "$file" 2>/dev/null | sed -n 's/^ *SONAME *//p')
    [ "$soname" = "lib$lib.so.2" ] || fail "lib$lib: SONAME '$soname', not lib$lib.so.2"
    holds "$package" "^${libdir#"$sysroot"}/lib$lib\\.so\\.2"
    [ "$(field "$package" Multi-Arch)" = same ] || fail "$package is not Multi-Arch: same"
    [ "$(field "$package" Section)" = libs ] || fail "$package is not in section libs"
    # Without VELARV_REGISTRY the library reads the file the settings package installs.
    grep -qaF /etc/velarv/velarv.reg "$file" || fail "lib$lib does not read /etc/velarv/velarv.reg"
    [ -L "$libdir/lib$lib.so" ] || fail "no link lib$lib.so for the linker"
    grep -qx 'activate-noawait ldconfig' "$scratch/control/$package/triggers" 2>/dev/null ||
        fail "$package does not trigger ldconfig"
done
# The firmware each library loads, beside it in its home folder.
holds libtnvelarv2 "^$home/vmrvcl21\\.h86\$" "^$home/VMRVK1\\.H86\$" "^$home/libTnVelaRV\\.so\$"
holds libllusbrv2 "^$home/rvpt0105\\.bin\$"
holds velarv '^/etc/velarv/velarv\.reg$'
grep -qxF /etc/velarv/velarv.reg "$scratch/control/velarv/conffiles" 2>/dev/null ||
    fail "/etc/velarv/velarv.reg is not a conffile"
holds velarv-tools '^/usr/bin/velarv-host$' '^/usr/bin/velarv-passthru$' '^/usr/bin/velarv-flash$' \
    '^/usr/bin/velarv-mkimage$' '^/usr/bin/velarv-trace$'
holds velarv-sim '^/usr/bin/velarv-sim$' '/systemd/user/velarv-sim\.service$'
holds velarv-dialogs '^/usr/bin/UpdateVelaRV$' '^/usr/bin/ConfigVelaRV$' \
    '^/usr/share/applications/UpdateVelaRV\.desktop$' '^/usr/share/icons/hicolor/.*/ConfigVelaRV\.png$' \
    '^/usr/share/icons/hicolor/48x48/apps/UpdateVelaRV\.png$' '^/usr/share/icons/hicolor/48x48/apps/ConfigVelaRV\.png$'
# Only the dialog programs need GTK: a headless user of the libraries installs none of it.
for package in $packages; do
    depends=$(field "$package" Depends)
    echo "$package Depends: $depends"
    [ "$package" = velarv-dialogs ] && continue
    case "$depends" in *libgtk* | *libcairo* | *libpango* | *libgdk*)
        fail "$package depends on GTK" ;;
    esac
done
case "$(field velarv-dialogs Depends)" in *libgtk-3-0*) ;; *) fail "velarv-dialogs: no GTK dependency" ;; esac
for package in libtnvelarv2 libllusbrv2 velarv-sim velarv-tools; do
    case "$(field "$package" Depends)" in *libc6*) ;; *) fail "$package: no computed dependencies (libc6)" ;; esac
done
for package in libtnvelarv2 libllusbrv2; do
    case " $(field velarv-dev Depends), " in
    *" $package (= $version),"*) ;;
    *) fail "velarv-dev does not depend on this $package: $(field velarv-dev Depends)" ;;
    esac
done

# What builds against the libraries is in -dev only; the others need none of it.
for package in $packages; do
    [ "$package" = velarv-dev ] && continue
    if grep -E '^/usr/include/|/pkgconfig/|/cmake/|/lib[A-Za-z]+\.so$' "$scratch/$package.list" |
        grep -v '/velarv/libTnVelaRV\.so$'; then
        fail "$package holds development files (above)"
    fi
done
for wanted in include/tnvelarv/tnobject.h include/llusbrv/llusbrv.h libTnVelaRV.so libllusbrv.so \
    pkgconfig/tnvelarv.pc pkgconfig/llusbrv.pc cmake/VelaRV/VelaRVConfig.cmake \
    cmake/VelaRV/VelaRVConfigVersion.cmake man3/TnVelaRV.3.gz man3/llusbrv.3.gz \
    examples/tnvelarv_host.c examples/llusbrv_host.c examples/Makefile examples/CMakeLists.txt; do
    grep -q "/$wanted\$" "$scratch/velarv-dev.list" || fail "velarv-dev has no $wanted"
done
# Each export has its page: a link to its library's.
for export in TNRDOBJECT TNSETEVENT TNWROBJECT Init Deinit Write Read GetEvent GetOccupiedTxBuffer \
    GetRxStatus SetSerialBlocksize GetFirmwareFileVersion GetHwSwInfo ShowBalloon; do
    link=$sysroot/usr/share/man/man3/$export.3.gz
    [ -L "$link" ] && [ -f "$link" ] || fail "velarv-dev: no page link man3/$export.3.gz"
done
# The files for building against the libraries carry the project's version.
for pc in tnvelarv llusbrv; do
    got=$(sed -n 's/^Version: *//p' "$libdir/pkgconfig/$pc.pc" 2>/dev/null)
    [ "$got" = "$upstream" ] || fail "$pc.pc says version $got, the packages $upstream"
done
got=$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' "$libdir/cmake/VelaRV/VelaRVConfigVersion.cmake")
[ "$got" = "$upstream" ] || fail "VelaRVConfigVersion.cmake says version $got, the packages $upstream"

step "shlibs, symbols files and version nodes"
# symbols files that match the libraries, and shlibs that do not tie a program built against
# a library to this one version.
mkdir -p "$scratch/gensymbols"
for lib in TnVelaRV llusbrv; do
    package=$(echo "lib${lib}2" | tr '[:upper:]' '[:lower:]')
    control=$scratch/control/$package
    shlibs=$(cat "$control/shlibs" 2>/dev/null)
    echo "$package shlibs: $shlibs"
    [[ $shlibs =~ ^lib$lib\ 2\ $package\ \(\>=\ [0-9.]+\)$ ]] ||
        fail "$package: shlibs '$shlibs' is not 'lib$lib 2 $package (>= FIRST-VERSION)'"
    if [ ! -f "$control/symbols" ]; then
        fail "$package has no symbols file"
    else
        # -c4: any difference between the library's exports and the file fails.
        (cd "$scratch/gensymbols" && dpkg-gensymbols -p"$package" -v"$version" -c4 \
            -e"$libdir/lib$lib.so.2" -I"$control/symbols" -O"$scratch/gensymbols/$package.symbols" \
            >"$scratch/gensymbols/$package.log" 2>&1) || {
            cat "$scratch/gensymbols/$package.log"
            fail "$package: the symbols file does not match lib$lib.so.2"
        }
    fi
    # Every export sits in the library's version node; dlsym still finds each by name.
    exports=$(objdump -T "$libdir/lib$lib.so.2" | awk '$2 == "g" && $4 != "*UND*" && $4 != "*ABS*" { print $(NF-1), $NF }')
    names=$(awk '{ print $2 }' <<<"$exports")
    [ -n "$names" ] || fail "lib$lib exports nothing"
    node=$(echo "${lib}_2" | tr '[:lower:]' '[:upper:]')
    unversioned=$(awk -v n="$node" '$1 != n { print $2 " (" $1 ")" }' <<<"$exports" | tr '\n' ' ')
    [ -z "$unversioned" ] || fail "lib$lib: exports outside the version node $node: $unversioned"
    printf '%s\n' "#include <dlfcn.h>" "#include <stdio.h>" \
        "int main(int argc, char** argv) {" \
        "    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);" \
        "    if (!lib) { printf(\"%s\\n\", dlerror()); return 1; }" \
        "    int missing = 0;" \
        "    for (int i = 2; i < argc; ++i)" \
        "        if (!dlsym(lib, argv[i])) { printf(\"dlsym %s: %s\\n\", argv[i], dlerror()); ++missing; }" \
        "    return missing != 0;" "}" >"$scratch/dlsym.c"
    if [ ! -x "$scratch/dlsym" ]; then
        cc -o "$scratch/dlsym" "$scratch/dlsym.c" -ldl || fail "the dlsym check does not build"
    fi
    # shellcheck disable=SC2086 # the names are words
    LD_LIBRARY_PATH=$libdir "$scratch/dlsym" "$libdir/lib$lib.so.2" $names ||
        fail "lib$lib: dlsym does not find its exports by name"
done

step "hardening of every ELF file"
mapfile -t elf_files < <(find "$sysroot" -type f -exec sh -c 'file -b "$1" | grep -q "^ELF"' _ {} \; -print)
echo "${#elf_files[@]} ELF files"
[ ${#elf_files[@]} -ge 9 ] || fail "only ${#elf_files[@]} ELF files in the packages"
# Control-flow protection is not among Debian 12's flags (dpkg-buildflags has no option for it).
hardening-check --quiet --nocfprotection "${elf_files[@]}" | sed "s#$sysroot##" ||
    fail "hardening-check: ELF files without the flags (above)"

step "man pages and --help"
# A man page for every command: NAME (what apropos lists), a SYNOPSIS, and every option of the
# synopsis explained below it. --help prints on stdout and succeeds, even without a display.
for program in "$sysroot"/usr/bin/*; do
    name=$(basename "$program")
    page=$sysroot/usr/share/man/man1/$name.1.gz
    if [ ! -f "$page" ]; then
        fail "no man page for $name"
        continue
    fi
    zcat "$page" >"$scratch/page"
    grep -q '^\.SH NAME' "$scratch/page" || fail "man page of $name has no NAME section"
    if ! grep -q '^\.SH SYNOPSIS' "$scratch/page"; then
        fail "man page of $name has no SYNOPSIS"
    else
        synopsis=$(sed -n '/^\.SH SYNOPSIS/,/^\.SH/p' "$scratch/page" | sed 's/\\-/-/g; s/\\f[BIRP]//g')
        body=$(sed '/^\.SH SYNOPSIS/,/^\.SH/d' "$scratch/page" | sed 's/\\-/-/g; s/\\f[BIRP]//g')
        for option in $(grep -o -- '--[a-z][a-z-]*' <<<"$synopsis" | sort -u); do
            grep -q -- "$option" <<<"$body" || fail "man page of $name: $option is not explained"
        done
    fi
    env -u DISPLAY -u WAYLAND_DISPLAY LD_LIBRARY_PATH="$libdir" timeout 20 "$program" --help \
        >"$scratch/help.out" 2>"$scratch/help.err"
    rc=$?
    [ $rc -eq 0 ] && [ -s "$scratch/help.out" ] ||
        fail "$name --help: exit status $rc, $(wc -l <"$scratch/help.out") lines on stdout ($(head -1 "$scratch/help.err"))"
done
# mandoc finds nothing at warning level in any page (help2man's month-and-year date
# excepted), and every program and library page has these sections.
for page in "$sysroot"/usr/share/man/man1/*.1.gz "$sysroot"/usr/share/man/man3/*.3.gz \
    "$sysroot"/usr/share/man/man5/*.5.gz; do
    [ -L "$page" ] && continue
    name=$(basename "$page" .gz)
    # Under its own name: mandoc takes the section from the file's suffix (of the whole path,
    # so the scratch folder's random name must not give it one).
    mkdir -p "$scratch/man"
    copy="$scratch/man/$name"
    zcat "$page" >"$copy"
    (cd "$scratch/man" && mandoc -Tlint -W warning "$name") 2>&1 | grep -v 'cannot parse date' \
        >"$scratch/lint"
    [ -s "$scratch/lint" ] && { cat "$scratch/lint"; fail "mandoc -Tlint: $name (above)"; }
    case $name in *.5) continue ;; esac # a file format: no program to run
    for section in 'EXIT STATUS' ENVIRONMENT FILES; do
        case $name in *.3) [ "$section" = 'EXIT STATUS' ] && section='RETURN VALUE' ;; esac
        grep -q "^\.SH \"\?$section\"\?\$" "$copy" || fail "man page $name has no $section"
    done
done
grep -q 'velarv-sim\\\?\.service' <(zcat "$sysroot/usr/share/man/man1/velarv-sim.1.gz" 2>/dev/null) ||
    fail "velarv-sim(1), which the user unit names, does not mention velarv-sim.service"
for desktop in "$sysroot"/usr/share/applications/*.desktop; do
    desktop-file-validate "$desktop" || fail "desktop-file-validate $(basename "$desktop")"
    exec_name=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
    icon=$(sed -n 's/^Icon=//p' "$desktop")
    [ -x "$sysroot/usr/bin/$exec_name" ] || fail "$(basename "$desktop"): no program $exec_name"
    ls "$sysroot"/usr/share/icons/hicolor/*/apps/"$icon".png >/dev/null 2>&1 ||
        fail "$(basename "$desktop"): no hicolor icon $icon"
done
# A file manager opens an update configuration with the update tool.
grep -qx 'Exec=UpdateVelaRV %f' "$sysroot/usr/share/applications/UpdateVelaRV.desktop" ||
    fail "UpdateVelaRV.desktop does not pass the file to open (%f)"
[ "$(find "$sysroot"/usr/share/applications -name '*.desktop' | wc -l)" = 2 ] ||
    fail "not two desktop files"

step "--version"
# Every program answers with its name and the packages' version (velarv-mkimage with -V:
# its --version is the version of the image it makes).
for program in "$sysroot"/usr/bin/*; do
    name=$(basename "$program")
    option=--version
    [ "$name" = velarv-mkimage ] && option=-V
    got=$(env -u DISPLAY -u WAYLAND_DISPLAY LD_LIBRARY_PATH="$libdir" timeout 20 "$program" $option 2>&1)
    echo "$name $option: $got"
    [ "$got" = "$name $upstream" ] || fail "$name $option says '$got', not '$name $upstream'"
done

step "install, upgrade, remove and purge in a throwaway root"
t0=$(date +%s)
"$here/throwaway-root.sh" "$scratch/throwaway" "${deb[@]}" || fail "install, upgrade, remove, purge"
echo "(took $(($(date +%s) - t0)) s)"

# The settings file, its paths moved into the scratch root: every path it names is there.
settings=$sysroot/etc/velarv/velarv.reg
moved=$scratch/velarv.reg
sed "s#\"/#\"$sysroot/#" "$settings" >"$moved"
grep -q "\"$sysroot/" "$moved" || fail "the settings file names no installed path"
while read -r path; do
    [ -e "$path" ] || fail "the settings file names ${path#"$sysroot"}, which is not installed"
done < <(sed -n 's/^"[^"]*"="\(\/[^"]*\)"$/\1/p' "$moved")

step "velarv-sim as the user unit starts it"
unit=$(find "$sysroot" -name velarv-sim.service | head -1)
[ -n "$unit" ] || fail "no user unit velarv-sim.service"
case "$unit" in */lib/systemd/user/velarv-sim.service) ;; *) fail "unit not in lib/systemd/user" ;; esac
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
runtime_dir=$scratch/run
mkdir -p "$runtime_dir" "$scratch/state"
chmod 700 "$runtime_dir"
command=${exec_start//%t/$runtime_dir}
command=${command//%S/$scratch/state}
echo "ExecStart: $exec_start"
export LD_LIBRARY_PATH=$libdir
# The unit names its program by its installed path; here that path is below the scratch root.
# shellcheck disable=SC2086 # the unit's command line is words
$sysroot$command >"$scratch/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 1 100); do
    [ -S "$runtime_dir/velarv-sim.sock" ] && break
    sleep 0.1
done
if [ ! -S "$runtime_dir/velarv-sim.sock" ]; then
    cat "$scratch/sim.log"
    fail "velarv-sim from the unit does not listen on %t/velarv-sim.sock"
fi

# The example hosts find the daemon at the libraries' default address, the settings in the
# moved file. A session that does not end within two minutes fails.
examples=$sysroot/usr/share/doc/velarv-dev/examples
run_example() { # run_example <program> <library> <how it was built>
    local out=$scratch/$(basename "$1")-$3.log
    if ! env -u VELARV_DEVICE_BUS XDG_RUNTIME_DIR="$runtime_dir" VELARV_REGISTRY="$moved" \
        timeout -k 5 120 "$1" >"$out" 2>&1; then
        fail "$(basename "$1") built with $3 failed its session"
    fi
    sed "s/^/    /" "$out"
    readelf -d "$1" | grep -q "NEEDED.*lib$2\\.so\\.2" ||
        fail "$(basename "$1") built with $3 does not link lib$2 by its SONAME"
}

step "examples: their CMakeLists.txt, find_package(VelaRV)"
cp -r "$examples" "$scratch/examples-cmake"
if cmake -S "$scratch/examples-cmake" -B "$scratch/cmake-build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$sysroot/usr" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" \
    >"$scratch/cmake-build.log" 2>&1 &&
    cmake --build "$scratch/cmake-build" >>"$scratch/cmake-build.log" 2>&1; then
    found=$(sed -n 's/^VelaRV_DIR:PATH=//p' "$scratch/cmake-build/CMakeCache.txt")
    case "$found" in
    "$sysroot"/*)
        run_example "$scratch/cmake-build/tnvelarv_host" TnVelaRV cmake
        run_example "$scratch/cmake-build/llusbrv_host" llusbrv cmake
        ;;
    *) fail "find_package(VelaRV) found $found, not the scratch root's" ;;
    esac
else
    cat "$scratch/cmake-build.log"
    fail "the examples do not build with find_package(VelaRV)"
fi

step "examples: their Makefile, pkg-config"
cp -r "$examples" "$scratch/examples-make"
if PKG_CONFIG_SYSROOT_DIR=$sysroot PKG_CONFIG_LIBDIR=$libdir/pkgconfig \
    make -C "$scratch/examples-make" CFLAGS="-O2 -Wall -Wextra -Werror" >"$scratch/make.log" 2>&1; then
    sed "s/^/    /" "$scratch/make.log"
    run_example "$scratch/examples-make/tnvelarv_host" TnVelaRV make
    run_example "$scratch/examples-make/llusbrv_host" llusbrv make
else
    cat "$scratch/make.log"
    fail "the examples do not build with their Makefile"
fi

step "dpkg-shlibdeps on the examples"
# What a package of a host would depend on: each library's package from the first version
# with its ABI on, which later versions still satisfy.
shlibdeps=$scratch/shlibdeps
mkdir -p "$shlibdeps/debian"
: >"$shlibdeps/debian/control"
for package in libtnvelarv2 libllusbrv2; do
    dpkg-deb -x "${deb[$package]}" "$shlibdeps/debian/$package"
    dpkg-deb -e "${deb[$package]}" "$shlibdeps/debian/$package/DEBIAN"
done
cp "$scratch/cmake-build/tnvelarv_host" "$scratch/cmake-build/llusbrv_host" "$shlibdeps/"
if (cd "$shlibdeps" && dpkg-shlibdeps -O tnvelarv_host llusbrv_host >deps.txt 2>deps.err); then
    host_depends=$(sed -n 's/^shlibs:Depends=//p' "$shlibdeps/deps.txt")
    echo "examples' Depends: $host_depends"
    for package in libtnvelarv2 libllusbrv2; do
        [[ ", $host_depends," =~ ,\ $package\ \(\>=\ ([0-9.]+)\), ]] &&
            dpkg --compare-versions "${BASH_REMATCH[1]}" le "$upstream" ||
            fail "a package of the examples would not depend on '$package (>= VERSION)': $host_depends"
    done
else
    cat "$shlibdeps/deps.err"
    fail "dpkg-shlibdeps on the examples"
fi

step "the installed programs find the installed libraries"
open_record=1e000200$(printf '0%.0s' $(seq 1 52))
env -u VELARV_DEVICE_BUS XDG_RUNTIME_DIR="$runtime_dir" VELARV_REGISTRY="$moved" \
    timeout -k 5 60 "$sysroot/usr/bin/velarv-host" "$open_record" 030004 >"$scratch/host.log" 2>&1 ||
    fail "velarv-host: exit status $? ($(tail -1 "$scratch/host.log"))"
grep -q '^rd 0: 54 00 03' "$scratch/host.log" || fail "velarv-host: no open result"
env -u VELARV_DEVICE_BUS XDG_RUNTIME_DIR="$runtime_dir" VELARV_REGISTRY="$moved" \
    timeout -k 5 60 "$sysroot/usr/bin/velarv-passthru" \
    --key 'Software\Norda Velmar GmbH\Vela RV\PassThru' --write 0a0b0c --expect 0a0b0c \
    >"$scratch/passthru.log" 2>&1 ||
    fail "velarv-passthru: exit status $? ($(tail -1 "$scratch/passthru.log"))"

if [ "$failures" -ne 0 ]; then
    echo "packaging: $failures check(s) failed" >&2
    exit 1
fi
echo "packaging: every check held"
