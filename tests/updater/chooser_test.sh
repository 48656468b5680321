#!/bin/bash
# The built UpdateVelaRV as a menu starts it (under xvfb-run): with an empty command line and
# no update.cfg in the current folder it asks for the configuration with the desktop's file
# chooser; with update.cfg there, or a configuration named, it shows the wizard at once.
#
#   chooser_test.sh PROGRAM WORK_DIR
set -u
[ $# -eq 2 ] || { echo "usage: chooser_test.sh PROGRAM WORK_DIR" >&2; exit 2; }
program=$1 work=$2
chooser="Update configuration of the Vela RV"
wizard="Update Vela RV"
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# first_window FOLDER [ARG]: the title of the first of the two windows that appears (within
# 30 s), with the program started in FOLDER.
first_window() {
    local folder=$1 pid title="" tree
    shift
    (cd "$folder" && NO_AT_BRIDGE=1 exec "$program" "$@" >"$work/program.log" 2>&1) &
    pid=$!
    for _ in $(seq 300); do
        tree=$(xwininfo -root -tree 2>/dev/null)
        if grep -qF "\"$chooser\"" <<<"$tree"; then
            title=$chooser
        elif grep -qF "\"$wizard\"" <<<"$tree"; then
            title=$wizard
        fi
        [ -n "$title" ] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    echo "$title"
}

rm -rf "$work"
mkdir -p "$work/empty" "$work/with-config"
: >"$work/with-config/update.cfg"

got=$(first_window "$work/empty")
[ "$got" = "$chooser" ] || fail "no update.cfg: the first window is [$got], not the chooser ($(cat "$work/program.log"))"
got=$(first_window "$work/with-config")
[ "$got" = "$wizard" ] || fail "update.cfg there: the first window is [$got], not the wizard"
got=$(first_window "$work/empty" other.cfg)
[ "$got" = "$wizard" ] || fail "a configuration named: the first window is [$got], not the wizard"

[ $failures -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "all checks passed"
