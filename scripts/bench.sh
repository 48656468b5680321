#!/usr/bin/env bash
# Runs the benchmarks side by side:
#
#   scripts/bench.sh [--against REV] [--rounds N] [--filter REGEX] [--programs "a b"]
#
# Builds the benchmark programs of the working tree (optimised, build/bench) and, with
# --against, those of REV in a detached worktree under build/bench-against/. Then runs the
# two builds alternately, N rounds each (3 at least, default 3), in this one session, and
# prints for every figure its median over the rounds for both and their ratio (new / old;
# for times below 1 is faster, for rates above 1 is faster). A figure only one build has is
# printed with a dash for the other.
#
# Figures: real time per iteration, items per second, and the benchmarks' own counters
# (p50_us, p99_us, ...). Programs: bench_driver and bench_passthru unless --programs names
# others (bench_download, bench_flash, bench_images). REGEX goes to --benchmark_filter.
# Environment: VELARV_JOBS (build jobs, 2), VELARV_BENCH_MIN_TIME (seconds per benchmark,
# 0.5).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
against=""
rounds=3
filter="."
programs="bench_driver bench_passthru"
while [ $# -gt 0 ]; do
    case "$1" in
    --against) against=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --filter) filter=$2; shift 2 ;;
    --programs) programs=$2; shift 2 ;;
    -h | --help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
if [ "$rounds" -lt 3 ]; then
    echo "bench.sh: at least three rounds (medians of fewer say little)" >&2
    exit 2
fi
jobs=${VELARV_JOBS:-2}
minTime=${VELARV_BENCH_MIN_TIME:-0.5}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=1

# Configures and builds the programs of the source tree $1 in $2.
build() {
    local source=$1 binary=$2
    mkdir -p "$(dirname "$binary")"
    cmake -S "$source" -B "$binary" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DVELARV_BUILD_BENCH=ON \
        -DVELARV_WERROR=OFF >"$binary.configure.log" 2>&1 ||
        { echo "bench.sh: configuring $source failed (see $binary.configure.log)" >&2; exit 1; }
    # shellcheck disable=SC2086
    cmake --build "$binary" -j "$jobs" --target $programs >"$binary.build.log" 2>&1 ||
        { echo "bench.sh: building $source failed (see $binary.build.log)" >&2; exit 1; }
}

mkdir -p "$root/build"
newBuild=$root/build/bench
echo "building the working tree in $newBuild" >&2
build "$root" "$newBuild"
builds=("new:$newBuild")

if [ -n "$against" ]; then
    rev=$(git -C "$root" rev-parse --short "$against^{commit}")
    tree=$root/build/bench-against/$rev
    if [ ! -e "$tree/.git" ]; then
        mkdir -p "$root/build/bench-against"
        git -C "$root" worktree add --detach "$tree" "$rev" >/dev/null
    fi
    echo "building $rev in $tree/build/bench" >&2
    build "$tree" "$tree/build/bench"
    builds=("old:$tree/build/bench" "new:$newBuild")
fi

results=$(mktemp -d "${TMPDIR:-/tmp}/velarv-bench.XXXXXX")
trap 'rm -rf "$results"' EXIT
echo "machine: $(nproc) cores, $(uname -srm); load before: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
for ((round = 1; round <= rounds; ++round)); do
    for entry in "${builds[@]}"; do
        label=${entry%%:*}
        dir=${entry#*:}
        for program in $programs; do
            exe=$dir/bin/$program
            [ -x "$exe" ] || { echo "bench.sh: $exe was not built" >&2; exit 1; }
            echo "round $round/$rounds: $label $program" >&2
            "$exe" --benchmark_filter="$filter" --benchmark_min_time="$minTime" \
                --benchmark_format=json --benchmark_out_format=json \
                --benchmark_out="$results/$label.$program.$round.json" >/dev/null 2>&1 ||
                { echo "bench.sh: $label $program failed in round $round" >&2; exit 1; }
        done
    done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

python3 - "$results" <<'EOF'
import glob, json, os, statistics, sys

SKIP = {"name", "run_name", "run_type", "repetitions", "repetition_index", "threads",
        "iterations", "time_unit", "family_index", "per_family_instance_index", "cpu_time",
        "aggregate_name", "aggregate_unit", "error_occurred", "error_message"}
values = {}  # (program, benchmark, figure) -> {label: [values]}
order = []
for path in sorted(glob.glob(os.path.join(sys.argv[1], "*.json"))):
    label, program, _round, _ = os.path.basename(path).split(".")
    with open(path) as f:
        data = json.load(f)
    for b in data.get("benchmarks", []):
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        for figure, value in b.items():
            if figure in SKIP or not isinstance(value, (int, float)):
                continue
            if figure == "real_time":
                figure = "real_time_" + b.get("time_unit", "ns")
            key = (program, b["name"], figure)
            if key not in values:
                values[key] = {}
                order.append(key)
            values[key].setdefault(label, []).append(float(value))

def fmt(x):
    if x is None:
        return "-"
    if abs(x) >= 1e6:
        return "%.3gM" % (x / 1e6)
    if abs(x) >= 1e4:
        return "%.3gk" % (x / 1e3)
    return "%.4g" % x

rows = [("benchmark", "figure", "old", "new", "new/old")]
for key in order:
    program, name, figure = key
    old = values[key].get("old")
    new = values[key].get("new")
    mo = statistics.median(old) if old else None
    mn = statistics.median(new) if new else None
    ratio = "%.2f" % (mn / mo) if mo and mn is not None else "-"
    rows.append((program + " " + name, figure, fmt(mo), fmt(mn), ratio))
widths = [max(len(r[i]) for r in rows) for i in range(5)]
for r in rows:
    print("  ".join(c.ljust(widths[i]) if i < 2 else c.rjust(widths[i]) for i, c in enumerate(r)))
EOF
