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
    *) echo 2 ;;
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

# configure <preset>: (re)configure build/<preset>.
configure() {
    cmake --preset "$1" -DVELARV_FUZZ_SECONDS="$fuzz_seconds" >"build/$1.configure.log" 2>&1 ||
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

stage_win32() {
    configure_timed mingw-i686 || return 1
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
    case " $all_stages " in
    *" $s "*) ;;
    *)
        echo "unknown stage '$s' (stages: $all_stages)" >&2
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
