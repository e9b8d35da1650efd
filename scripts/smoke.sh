#!/usr/bin/env bash
# Smoke run of a package: two simulated gloves, the program started through
# an AppDir's AppRun or an AppImage on a virtual display with the automatic
# run (6 s, recording), one screenshot while the hands stream, then checks of
# its exit, its log, the recording and the screenshot. An AppImage runs from
# a copy in a folder of its own, started as a user starts it (any further
# arguments go to it, e.g. --appimage-extract-and-run), and is checked as
# such too (see appimage_checks).
#   scripts/smoke.sh <build dir> <AppDir | AppImage> <screenshot.png> [arguments...]
set -euo pipefail
source "$(dirname "$0")/smoke-common.sh"

build=$(cd "$1" && pwd)
target=$2
shot=$3
shift 3
work=$(mktemp -d)
mkdir -m 700 "$work/runtime"
export XDG_RUNTIME_DIR=$work/runtime
checks=0
failures=0
check_label=smoke

cleanup() {
  # TERM first: the program runs under timeout, which passes it on; KILL
  # would end timeout alone and leave the program running.
  if [[ -n ${app_pid:-} ]]; then
    kill -TERM "$app_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$app_pid" 2>/dev/null || true
  fi
  [[ -n ${gloves_pid:-} ]] && { kill -TERM "$gloves_pid" 2>/dev/null || true; wait "$gloves_pid" 2>/dev/null || true; }
  [[ -n ${xvfb_pid:-} ]] && { kill -TERM "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; }
  unmount_under "$work"
  rm -rf "$work"
}
trap cleanup EXIT


# A display of our own, whatever the caller has.
start_display "$work"
start_gloves "$build"
if [[ -d $target ]]; then
  start_app "$work" 7 30 "$(cd "$target" && pwd)/AppRun"
else
  appimage=$(own_folder "$work" "$target")
  start_app "$work" 7 30 "$appimage" "$@"
fi

# Recording runs from 4 s to 8.5 s after the window shows; the hands stream
# in between. The run's timers are coarse (up to 5 % early), so the window
# leaves room over the 3 s of rows checked below.
# The screen is grabbed until both gloves' battery pills show, for as long as
# the program runs: on a busy machine the second glove can take seconds more.
until_app_ends_or program_seen "$work" || true
until_app_ends_or pills_shown "$build" "$shot" "$work/colours" || true
set +e
wait "$app_pid"
status=$?
set -e
app_pid=

echo "smoke: program log:"
sed 's/^/  | /' "$work/app.log"

check "exit status 0 within 30 s (was $status)" test "$status" -eq 0
# Each glove's parameters were downloaded and loaded (one transmitter per
# glove); the recording below shows that both then streamed.
check "both gloves' parameters loaded" test "$(grep -F 'Loaded decoupled: gold=' "$work/app.log" | grep -o '/TX_[0-9A-F]*_' | sort -u | wc -l)" -eq 2
check "the predictor reports itself unavailable" grep -q 'MLP predictor disabled: .*models not found' "$work/app.log"
check "no missing Qt plugin" bash -c "! grep -Eqi 'could not (load|find) the qt platform plugin|cannot load library|failed to load' '$work/app.log'"
check "CSV rows of both hands for 3 s at about 120 Hz" python3 - "$rec" <<'EOF'
import csv, glob, sys
files = glob.glob(sys.argv[1] + "/**/joints_position.csv", recursive=True)
if len(files) != 1:
    sys.exit(f"  recordings found: {files}")
stamps = {1: [], 2: []}
with open(files[0], newline="") as f:
    for row in csv.DictReader(f):
        for bit in stamps:
            if int(row["flags"]) & bit:
                stamps[bit].append(int(row["timestamp_ns"]))
for bit, hand in ((1, "left"), (2, "right")):
    s = stamps[bit]
    span = (s[-1] - s[0]) / 1e9 if len(s) > 1 else 0.0
    rate = (len(s) - 1) / span if span > 0 else 0.0
    print(f"  {hand}: {len(s)} rows over {span:.2f} s, {rate:.1f} Hz")
    # Above 140 Hz rows were written twice; far below 120 Hz frames were lost
    # beyond what a busy machine explains.
    if span < 3.0 or not 60.0 <= rate <= 140.0:
        sys.exit(1)
EOF
check "screenshot saved" test -s "$shot"
sed 's/^/  | /' "$work/colours"
colour() { sed -n "s/^$1 pixels=\([0-9]*\) groups=\([0-9]*\) top=\(-\?[0-9]*\)$/\\$2/p" "$work/colours"; }
check "top bar in #222426" test "$(colour 222426 1)" -gt 20000 -a "$(colour 222426 3)" -lt 100
check "two battery pills in #22c55e" test "$(colour 22c55e 2)" -ge 2
if [[ -n ${appimage:-} ]]; then
  mode=mounted
  [[ " $* " == *" --appimage-extract-and-run "* ]] && mode=extracted
  appimage_checks "$work" "$appimage" "$mode"
fi

echo "smoke: $((checks - failures)) of $checks checks passed"
test "$failures" -eq 0
