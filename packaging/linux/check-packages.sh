#!/usr/bin/env bash
# The Debian packages as a user gets them: builds them (preset "package"), runs lintian, looks
# into them, unpacks them into a scratch root and builds the consumer program against that
# root twice (CMake package, pkg-config), then runs it against a velarv-sim started the way
# the packaged user unit starts it.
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
runtime_deb=$(ls "$build"/velarv_*.deb 2>/dev/null)
dev_deb=$(ls "$build"/velarv-dev_*.deb 2>/dev/null)
if [ -z "$runtime_deb" ] || [ -z "$dev_deb" ]; then
    echo "FAILED: cpack made no velarv and velarv-dev packages:" >&2
    ls "$build"/*.deb >&2
    exit 1
fi
ls -l "$runtime_deb" "$dev_deb"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/velarv-packages.XXXXXX")
sim_pid=
cleanup() {
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    rm -rf "$scratch"
}
trap cleanup EXIT

step "lintian"
lintian --tag-display-limit 0 "$runtime_deb" "$dev_deb" >"$scratch/lintian.txt" 2>&1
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

step "package contents"
sysroot=$scratch/root
mkdir -p "$sysroot"
dpkg-deb -x "$runtime_deb" "$sysroot" && dpkg-deb -x "$dev_deb" "$sysroot" ||
    fail "dpkg-deb -x"
mkdir -p "$scratch/control"
dpkg-deb -e "$runtime_deb" "$scratch/control"
depends=$(dpkg-deb -f "$runtime_deb" Depends)
echo "velarv Depends: $depends"
case "$depends" in *libc6*) ;; *) fail "velarv: no computed dependencies (libc6)" ;; esac
[ "$(dpkg-deb -f "$dev_deb" Depends)" = "velarv (= $(dpkg-deb -f "$runtime_deb" Version))" ] ||
    fail "velarv-dev does not depend on this velarv: $(dpkg-deb -f "$dev_deb" Depends)"

# What builds against the libraries is in -dev only; the runtime needs none of it.
dpkg-deb -c "$runtime_deb" | awk '{print $6}' >"$scratch/runtime.list"
dpkg-deb -c "$dev_deb" | awk '{print $6}' >"$scratch/dev.list"
if grep -E '^\./usr/include/|/pkgconfig/|/cmake/|/lib[A-Za-z]+\.so$' "$scratch/runtime.list" |
    grep -v '/velarv/libTnVelaRV\.so$'; then
    fail "velarv holds development files (above)"
fi
for wanted in include/tnvelarv/tnobject.h include/llusbrv/llusbrv.h libTnVelaRV.so libllusbrv.so \
    pkgconfig/tnvelarv.pc pkgconfig/llusbrv.pc cmake/VelaRV/VelaRVConfig.cmake \
    cmake/VelaRV/VelaRVConfigVersion.cmake; do
    grep -q "/$wanted\$" "$scratch/dev.list" || fail "velarv-dev has no $wanted"
done

settings=$(find "$sysroot/etc" -name velarv.reg 2>/dev/null | head -1)
settings_path=/${settings#"$sysroot"/}
[ -n "$settings" ] || fail "no settings file velarv.reg under /etc"
grep -qxF "$settings_path" "$scratch/control/conffiles" 2>/dev/null ||
    fail "$settings_path is not a conffile"
grep -qx 'activate-noawait ldconfig' "$scratch/control/triggers" 2>/dev/null ||
    fail "velarv does not trigger ldconfig"

libdir=$(dirname "$(find "$sysroot" -name 'libTnVelaRV.so.2' | head -1)")
for lib in TnVelaRV llusbrv; do
    file=$libdir/lib$lib.so.2
    soname=$(objdump -p "$file" 2>/dev/null | sed -n 's/^ *SONAME *//p')
    [ "$soname" = "lib$lib.so.2" ] || fail "lib$lib: SONAME '$soname', not lib$lib.so.2"
    # Without VELARV_REGISTRY the library reads the file the package installs.
    grep -qaF "$settings_path" "$file" || fail "lib$lib does not read $settings_path"
    [ -L "$libdir/lib$lib.so" ] || fail "no link lib$lib.so for the linker"
done
for header in tnvelarv/tnobject.h llusbrv/llusbrv.h; do
    [ -f "$sysroot/usr/include/$header" ] || fail "no header $header"
done

# A man page for every command, each with its NAME section (what apropos lists).
for program in "$sysroot"/usr/bin/*; do
    name=$(basename "$program")
    page=$sysroot/usr/share/man/man1/$name.1.gz
    if [ ! -f "$page" ]; then
        fail "no man page for $name"
    elif ! zcat "$page" | grep -q '^\.SH NAME'; then
        fail "man page of $name has no NAME section"
    fi
done
for desktop in "$sysroot"/usr/share/applications/*.desktop; do
    desktop-file-validate "$desktop" || fail "desktop-file-validate $(basename "$desktop")"
    exec_name=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
    icon=$(sed -n 's/^Icon=//p' "$desktop")
    [ -x "$sysroot/usr/bin/$exec_name" ] || fail "$(basename "$desktop"): no program $exec_name"
    ls "$sysroot"/usr/share/icons/hicolor/*/apps/"$icon".png >/dev/null 2>&1 ||
        fail "$(basename "$desktop"): no hicolor icon $icon"
done
[ "$(find "$sysroot"/usr/share/applications -name '*.desktop' | wc -l)" = 2 ] ||
    fail "not two desktop files"

# The settings file, its paths moved into the scratch root: every path it names is there.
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

# The consumer finds the daemon at the libraries' default address, the settings in the moved
# file. A session that does not end within two minutes fails.
run_consumer() { # run_consumer <program> <how it was built>
    local out=$scratch/consumer-$2.log
    if ! env -u VELARV_DEVICE_BUS XDG_RUNTIME_DIR="$runtime_dir" VELARV_REGISTRY="$moved" \
        timeout -k 5 120 "$1" >"$out" 2>&1; then
        fail "the consumer built with $2 failed its sessions"
    fi
    sed "s/^/    /" "$out"
    readelf -d "$1" | grep -q 'NEEDED.*libTnVelaRV\.so\.2' &&
        readelf -d "$1" | grep -q 'NEEDED.*libllusbrv\.so\.2' ||
        fail "the consumer built with $2 does not link both libraries by their SONAMEs"
}

step "consumer: find_package(VelaRV)"
consumer=$here/consumer
if cmake -S "$consumer" -B "$scratch/cmake-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$sysroot/usr" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
    -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" \
    >"$scratch/cmake-build.log" 2>&1 &&
    cmake --build "$scratch/cmake-build" >>"$scratch/cmake-build.log" 2>&1; then
    found=$(sed -n 's/^VelaRV_DIR:PATH=//p' "$scratch/cmake-build/CMakeCache.txt")
    case "$found" in
    "$sysroot"/*) run_consumer "$scratch/cmake-build/velarv_consumer" cmake ;;
    *) fail "find_package(VelaRV) found $found, not the scratch root's" ;;
    esac
else
    cat "$scratch/cmake-build.log"
    fail "the consumer does not build with find_package(VelaRV)"
fi

step "consumer: pkg-config tnvelarv llusbrv"
export PKG_CONFIG_SYSROOT_DIR=$sysroot PKG_CONFIG_LIBDIR=$libdir/pkgconfig
flags=$(pkg-config --cflags --libs tnvelarv llusbrv) || fail "pkg-config tnvelarv llusbrv"
echo "pkg-config: $flags"
mkdir -p "$scratch/pc-build"
# Each half with its own library's flags, as the CMake build does.
# shellcheck disable=SC2046,SC2086 # the flags are words
if c++ -std=c++17 -Wall -Wextra -Werror -c "$consumer/consumer.cpp" -o "$scratch/pc-build/driver.o" \
    $(pkg-config --cflags tnvelarv) &&
    cc -Wall -Wextra -Werror -c "$consumer/passthru_session.c" -o "$scratch/pc-build/pt.o" \
        $(pkg-config --cflags llusbrv) &&
    c++ "$scratch/pc-build/driver.o" "$scratch/pc-build/pt.o" -o "$scratch/pc-build/velarv_consumer" \
        $flags; then
    run_consumer "$scratch/pc-build/velarv_consumer" pkg-config
else
    fail "the consumer does not build with pkg-config"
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
