#!/usr/bin/env bash
# Builds everything and runs every test suite:
#   native    gcc, warnings as errors, all tests
#   asan      clang, AddressSanitizer + UndefinedBehaviorSanitizer, all tests
#   tsan      gcc, ThreadSanitizer, the tests labelled "tsan"
#   win64     mingw-w64 x86_64, all tests under Wine
#   win32     mingw-w64 i686 (the shipping build), all tests under 32-bit Wine
#   fuzz      clang + libFuzzer, every fuzz target for VELARV_FUZZ_SECONDS (default 20)
#   packaging the Debian packages (preset package): lintian, their contents, hardening,
#             install, upgrade and purge in a throwaway root, and a program
#             built against them and run against the packaged velarv-sim
#
#   scripts/test.sh [stage ...]      default: all stages, in the order above
#
# On demand only (not among the default stages, not in CI):
#   win32-vm  the win32 stage's build with its test programs run under 32-bit Wine in an
#             emulated x86_64 machine (QEMU, software emulation), for machines that cannot
#             run 32-bit programs; slow (README). VELARV_VM_CTEST: ctest arguments that pick
#             the tests (for instance "-R driver_"); VELARV_VM_TIME_SCALE (10): the factor of
#             the tests' time limits there.
#
# On a fresh Debian 12 machine it first installs the missing packages (as root, or through
# sudo). Build folders are build/<preset>, so a second run only rebuilds what changed, and
# compilers run through ccache (also from another clone on the same machine).
# The summary has one line per stage with its build and test seconds, then the total.
# Environment: VELARV_JOBS (build jobs, 2), VELARV_CTEST_JOBS (tests at once; default per
# stage, see ctest_jobs_for), VELARV_TEST_TIMEOUT (seconds per test, 300),
# VELARV_FUZZ_SECONDS (20), VELARV_REQUIRE_WIN32=1 (fail the win32 stage where 32-bit Windows
# programs cannot run here, instead of reporting its tests as skipped), VELARV_WAIT_SCALE (3, under
# Wine 5: the device waits of the programs under test, see README).
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${VELARV_JOBS:-2}
test_timeout=${VELARV_TEST_TIMEOUT:-300}
fuzz_seconds=${VELARV_FUZZ_SECONDS:-20}
all_stages="native asan tsan win64 win32 fuzz packaging"
extra_stages="win32-vm"
stages=${*:-$all_stages}

log() { printf '\n=== %s\n' "$*"; }

# Tests at once per stage. Most tests wait (for the device, the simulator, Wine) rather than
# compute, so more run than there are cores; the sanitizers compute more. Cases of one program
# take turns and programs that share something say so (cmake/VelaRVTesting.cmake).
ctest_jobs_for() {
    if [ -n "${VELARV_CTEST_JOBS:-}" ]; then
        echo "$VELARV_CTEST_JOBS"
        return
    fi
    case $1 in
    native) echo 4 ;;
    asan | win64 | win32) echo 3 ;;
    *) echo 2 ;; # win32-vm: as many as its processors
    esac
}

# The device waits' scale per stage (README: VELARV_WAIT_SCALE): under Wine a device answer
# takes the simulator's way through wineserver, with three test programs on two cores.
wait_scale_for() {
    if [ -n "$wait_scale" ]; then
        echo "$wait_scale"
        return
    fi
    case $1 in
    win64 | win32) echo 5 ;;
    # The emulated machine runs some twenty times slower than this one.
    win32-vm) echo 20 ;;
    *) echo 3 ;;
    esac
}

# Seconds spent building and testing, per stage; written where the stage's subshell ends.
now() { date +%s; }
build_seconds=0
test_seconds=0

configure_timed() { # configure_timed <preset>: configure, counted as build time
    local t0 rc
    t0=$(now)
    configure "$@"
    rc=$?
    build_seconds=$((build_seconds + $(now) - t0))
    return $rc
}

# configure <preset> [cmake args]: (re)configure build/<preset>.
configure() {
    cmake --preset "$@" -DVELARV_FUZZ_SECONDS="$fuzz_seconds" >"build/$1.configure.log" 2>&1 ||
        {
            cat "build/$1.configure.log"
            return 1
        }
}

build() { # build <preset> [target]; keeps going past errors, to report them all
    local t0 rc
    t0=$(now)
    cmake --build "build/$1" -j "$jobs" ${2:+--target "$2"} -- -k 0
    rc=$?
    build_seconds=$((build_seconds + $(now) - t0))
    return $rc
}

# build_and_test <preset> [ctest args]: the tests that did build still run when others did
# not, so one broken program does not hide the state of the rest; the stage fails either way.
build_and_test() {
    local preset=$1 target=""
    shift
    [ "$preset" = tsan ] && target=velarv_tsan_tests
    [ "$preset" = fuzz ] && target=velarv_fuzz_tests
    build "$preset" $target
    local built=$?
    run_ctest "$preset" "$@" || return 1
    return $built
}

has_target() { # has_target <preset> <target>
    # grep reads the whole list: with -q it would stop early and fail ninja with SIGPIPE.
    ninja -C "build/$1" -t targets all 2>/dev/null | grep "^$2:" >/dev/null
}

run_ctest() { # run_ctest <preset> [ctest args]
    local dir=build/$1 t0 rc
    shift
    t0=$(now)
    ctest --test-dir "$dir" --output-on-failure --timeout "$test_timeout" \
        -j "$(ctest_jobs_for "$stage")" --no-tests=error "$@"
    rc=$?
    test_seconds=$((test_seconds + $(now) - t0))
    return $rc
}

stage_native() {
    configure_timed native && build_and_test native
}

stage_asan() {
    export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    configure_timed asan && build_and_test asan
}

stage_tsan() {
    export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
    configure_timed tsan || return 1
    if ! has_target tsan velarv_tsan_tests; then
        note[tsan]="no tests labelled tsan"
        return 0
    fi
    build_and_test tsan -L tsan
}

stage_win64() {
    configure_timed mingw-x86_64 || return 1
    local prefix=build/mingw-x86_64/wine rc
    scripts/wine-env.sh start "$prefix" || return 1
    build_and_test mingw-x86_64
    rc=$?
    scripts/wine-env.sh stop "$prefix"
    return $rc
}

# The i686 tree's settings that the win32-vm stage changes, at their defaults.
win32_defaults="-DVELARV_WIN32_TESTS=AUTO -DVELARV_TEST_TIME_SCALE=1"

stage_win32() {
    # shellcheck disable=SC2086
    configure_timed mingw-i686 $win32_defaults || return 1
    local prefix=build/mingw-i686/wine rc why
    if why=$(scripts/wine-env.sh --win32 check); then
        scripts/wine-env.sh --win32 start "$prefix" || return 1
        build_and_test mingw-i686
        rc=$?
        scripts/wine-env.sh --win32 stop "$prefix"
        return $rc
    fi
    # Built and checked statically; every test program reports itself skipped with the reason.
    note[win32]="tests SKIPPED: $why"
    build_and_test mingw-i686 || return 1
    if [ "${VELARV_REQUIRE_WIN32:-}" = 1 ]; then
        echo "win32: VELARV_REQUIRE_WIN32=1 and the tests could not run: $why" >&2
        return 1
    fi
    return 3 # built, tests not run
}

# vm_packages: QEMU and debootstrap, installed when missing (only win32-vm needs them).
vm_packages() {
    local missing="" sudo=""
    command -v qemu-system-x86_64 >/dev/null || missing="qemu-system-x86"
    command -v debootstrap >/dev/null || missing="$missing debootstrap"
    [ -z "$missing" ] && return 0
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    echo "installing: $missing"
    # shellcheck disable=SC2086
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update &&
        $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
            $missing
}

# win32-vm: the i686 tree's tests through ctest inside the emulated machine of
# scripts/win32-vm, which sees the clone at the same path. The tree is configured to run its
# tests under 32-bit Wine whatever this machine can, with wider time limits; the win32 stage
# sets both back. Summary: programs passed, failed and skipped; seconds of the build (tree,
# and the image when it was made), of the boot and of the tests.
stage_win32-vm() {
    local dir=build/mingw-i686/win32-vm image t0 rc sudo="" console
    local scale=${VELARV_VM_TIME_SCALE:-10}
    local cache=${VELARV_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/velarv}
    vm_packages || return 1
    configure_timed mingw-i686 -DVELARV_WIN32_TESTS=ON -DVELARV_TEST_TIME_SCALE="$scale" ||
        return 1
    build mingw-i686 || return 1
    t0=$(now)
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    image=$($sudo env VELARV_CACHE="$cache" scripts/win32-vm/image.sh) || return 1
    local image_seconds=$(($(now) - t0))
    build_seconds=$((build_seconds + image_seconds))

    rm -rf "$dir"
    mkdir -p "$dir"
    local build_dir=$root/build/mingw-i686 out=$root/$dir picked=()
    read -r -a picked <<<"${VELARV_VM_CTEST:-}"
    # The guest's init runs this job. The prefix made in the image stands in for the tree's,
    # and the tests' scratch folders stay on the guest's disk (9p is slow).
    cat >"$dir/job.sh" <<EOF
set -u
: >"$out/started"
export VELARV_WAIT_SCALE=$VELARV_WAIT_SCALE
mkdir -p "$build_dir/wine" "$build_dir/tmp" /var/tmp/velarv-tmp
mount --bind /var/lib/velarv/wine32 "$build_dir/wine" || exit 1
cp -a "$build_dir/tmp/." /var/tmp/velarv-tmp/ &&
    mount --bind /var/tmp/velarv-tmp "$build_dir/tmp" || exit 1
t0=\$(date +%s)
"$root/scripts/wine-env.sh" --win32 start "$build_dir/wine" || exit 1
echo "wine started in \$((\$(date +%s) - t0)) s"
ctest --test-dir "$build_dir" --output-on-failure --timeout $((test_timeout * scale)) \\
    -j $(ctest_jobs_for win32-vm) --no-tests=error --output-junit "$out/junit.xml" \\
    ${picked[*]@Q} >"$out/ctest.log" 2>&1
rc=\$?
"$root/scripts/wine-env.sh" --win32 stop "$build_dir/wine"
echo "ctest ended with \$rc after \$((\$(date +%s) - t0)) s"
exit \$rc
EOF
    console=$out/console.log
    t0=$(now)
    scripts/win32-vm/boot.sh --share "$root" --job "$out/job.sh" "$image" "$console"
    rc=$?
    local end started boot_seconds
    end=$(now)
    started=$(stat -c %Y "$dir/started" 2>/dev/null || echo "$end")
    boot_seconds=$((started - t0))
    test_seconds=$((test_seconds + end - started))
    [ -f "$dir/ctest.log" ] && cat "$dir/ctest.log"
    [ -f "$dir/job.sh.log" ] && sed 's/^/guest: /' "$dir/job.sh.log"
    if [ ! -f "$dir/junit.xml" ]; then
        echo "win32-vm: no test results; the guest's console: $console" >&2
        tail -n 30 "$console" >&2
        note[win32-vm]="no test results (image build ${image_seconds}s, boot ${boot_seconds}s)"
        return 1
    fi
    # One line per program from ctest's JUnit report: result, seconds, name.
    sed -n 's/.*<testcase name="\([^"]*\)".* time="\([^"]*\)" status="\([^"]*\)".*/\3 \2 \1/p' \
        "$dir/junit.xml" | sed 's/^run /passed /; s/^fail /FAILED /; s/^notrun /skipped /' |
        sort -k3 >"$dir/programs.txt"
    log "win32-vm: programs"
    awk '{ printf "  %-8s %8.1fs  %s\n", $1, $2, $3 }' "$dir/programs.txt"
    local passed failed skipped
    passed=$(grep -c '^passed ' "$dir/programs.txt")
    skipped=$(grep -c '^skipped ' "$dir/programs.txt")
    failed=$(($(wc -l <"$dir/programs.txt") - passed - skipped))
    note[win32-vm]="programs: $passed passed, $failed failed, $skipped skipped; image build"
    note[win32-vm]+=" ${image_seconds}s, boot ${boot_seconds}s, tests $((end - started))s"
    # A skipped program did not run in the guest either: no pass for it.
    [ "$failed" -eq 0 ] && [ "$skipped" -eq 0 ] || rc=1
    return $rc
}

stage_fuzz() {
    if ! printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) {
            return 0; }' | clang++ -fsanitize=fuzzer -x c++ - -o build/fuzz-probe 2>/dev/null; then
        note[fuzz]="clang has no libFuzzer here"
        return 0
    fi
    export ASAN_OPTIONS=detect_leaks=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    configure_timed fuzz || return 1
    if ! has_target fuzz velarv_fuzz_tests; then
        note[fuzz]="no fuzz targets defined"
        return 0
    fi
    build_and_test fuzz -L fuzz
}

stage_packaging() {
    configure_timed package && build package || return 1
    local t0 rc
    t0=$(now)
    packaging/linux/check-packages.sh --no-build
    rc=$?
    test_seconds=$((test_seconds + $(now) - t0))
    return $rc
}

start=$(date +%s)
mkdir -p build
# ccache: paths below the clone count relative to it, so another clone reuses the results.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
# Tests run several at a time, beside Wine and the sanitizers: the simulated device answers
# later than a device on USB would. The product's waits stay as they are; a test of a wait
# uses a device that never answers, so this only makes it slower. Per stage (wait_scale_for)
# unless set.
wait_scale=${VELARV_WAIT_SCALE:-}
scripts/setup.sh || exit 1

declare -A result note seconds builds tests
failed=0
for s in $stages; do
    case " $all_stages $extra_stages " in
    *" $s "*) ;;
    *)
        echo "unknown stage '$s' (stages: $all_stages; on demand: $extra_stages)" >&2
        exit 2
        ;;
    esac
    log "$s"
    t0=$(date +%s)
    rm -f "build/$s.note" "build/$s.seconds"
    # A stage runs in a subshell so its environment stays its own; notes come back in a file.
    (
        declare -A note
        stage=$s
        VELARV_WAIT_SCALE=$(wait_scale_for "$s")
        export VELARV_WAIT_SCALE
        "stage_$s"
        rc=$?
        echo "${note[$s]:-}" >"build/$s.note"
        echo "$build_seconds $test_seconds" >"build/$s.seconds"
        exit $rc
    )
    rc=$?
    seconds[$s]=$(($(date +%s) - t0))
    note[$s]=$(cat "build/$s.note" 2>/dev/null)
    read -r builds[$s] tests[$s] <"build/$s.seconds" 2>/dev/null || true
    case $rc in
    0) result[$s]=ok ;;
    3) result[$s]=built ;; # its tests could not run on this machine; the note says why
    *)
        result[$s]=FAILED
        failed=1
        ;;
    esac
done

total=$(($(date +%s) - start))
log "summary"
all_builds=0
all_tests=0
for s in $stages; do
    printf '  %-9s %-7s build %5ss  test %5ss  stage %5ss  %s\n' "$s" "${result[$s]}" \
        "${builds[$s]:-0}" "${tests[$s]:-0}" "${seconds[$s]}" "${note[$s]:-}"
    all_builds=$((all_builds + ${builds[$s]:-0}))
    all_tests=$((all_tests + ${tests[$s]:-0}))
done
printf '  total %dm%02ds (build %ss, test %ss, set-up and the rest %ss)\n' \
    $((total / 60)) $((total % 60)) "$all_builds" "$all_tests" \
    $((total - all_builds - all_tests))
exit $failed
