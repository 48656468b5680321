#!/usr/bin/env bash
# Builds everything and runs every test suite:
#   native    gcc, warnings as errors, all tests
#   asan      clang, AddressSanitizer + UndefinedBehaviorSanitizer, all tests
#   tsan      gcc, ThreadSanitizer, the tests labelled "tsan"
#   win64     mingw-w64 x86_64, all tests under Wine
#   win32     mingw-w64 i686 (the shipping build), export-table and resource checks
#   fuzz      clang + libFuzzer, every fuzz target for VELARV_FUZZ_SECONDS (default 20)
#
#   scripts/test.sh [stage ...]      default: all stages, in the order above
#
# On a fresh Debian 12 machine it first installs the missing packages (as root, or through
# sudo). Build folders are build/<preset>, so a second run only rebuilds what changed.
# Environment: VELARV_JOBS (build jobs, 2), VELARV_CTEST_JOBS (tests at once, 1),
# VELARV_TEST_TIMEOUT (seconds per test, 300), VELARV_FUZZ_SECONDS (20).
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${VELARV_JOBS:-2}
ctest_jobs=${VELARV_CTEST_JOBS:-1}
test_timeout=${VELARV_TEST_TIMEOUT:-300}
fuzz_seconds=${VELARV_FUZZ_SECONDS:-20}
all_stages="native asan tsan win64 win32 fuzz"
stages=${*:-$all_stages}

log() { printf '\n=== %s\n' "$*"; }

# configure <preset>: (re)configure build/<preset>.
configure() {
    cmake --preset "$1" -DVELARV_FUZZ_SECONDS="$fuzz_seconds" >"build/$1.configure.log" 2>&1 ||
        {
            cat "build/$1.configure.log"
            return 1
        }
}

build() { # build <preset> [target]; keeps going past errors, to report them all
    cmake --build "build/$1" -j "$jobs" ${2:+--target "$2"} -- -k 0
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
    local dir=build/$1
    shift
    ctest --test-dir "$dir" --output-on-failure --timeout "$test_timeout" -j "$ctest_jobs" \
        --no-tests=error "$@"
}

stage_native() {
    configure native && build_and_test native
}

stage_asan() {
    export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    configure asan && build_and_test asan
}

stage_tsan() {
    export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
    configure tsan || return 1
    if ! has_target tsan velarv_tsan_tests; then
        note[tsan]="no tests labelled tsan"
        return 0
    fi
    build_and_test tsan -L tsan
}

stage_win64() {
    configure mingw-x86_64 || return 1
    local prefix=build/mingw-x86_64/wine rc
    scripts/wine-env.sh start "$prefix" || return 1
    build_and_test mingw-x86_64
    rc=$?
    scripts/wine-env.sh stop "$prefix"
    return $rc
}

stage_win32() {
    configure mingw-i686 && build_and_test mingw-i686
}

stage_fuzz() {
    if ! printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) {
            return 0; }' | clang++ -fsanitize=fuzzer -x c++ - -o build/fuzz-probe 2>/dev/null; then
        note[fuzz]="clang has no libFuzzer here"
        return 0
    fi
    export ASAN_OPTIONS=detect_leaks=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    configure fuzz || return 1
    if ! has_target fuzz velarv_fuzz_tests; then
        note[fuzz]="no fuzz targets defined"
        return 0
    fi
    build_and_test fuzz -L fuzz
}

start=$(date +%s)
mkdir -p build
scripts/setup.sh || exit 1

declare -A result note seconds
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
    # A stage runs in a subshell so its environment stays its own; notes come back in a file.
    (
        declare -A note
        "stage_$s"
        rc=$?
        echo "${note[$s]:-}" >"build/$s.note"
        exit $rc
    )
    rc=$?
    seconds[$s]=$(($(date +%s) - t0))
    note[$s]=$(cat "build/$s.note" 2>/dev/null)
    if [ $rc -eq 0 ]; then
        result[$s]=ok
    else
        result[$s]=FAILED
        failed=1
    fi
done

total=$(($(date +%s) - start))
log "summary"
for s in $stages; do
    printf '  %-7s %-7s %5ss  %s\n' "$s" "${result[$s]}" "${seconds[$s]}" "${note[$s]:-}"
done
printf '  total %dm%02ds\n' $((total / 60)) $((total % 60))
exit $failed
