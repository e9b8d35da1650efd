#!/usr/bin/env bash
# A Ctrl-C to `make run` without a display closes the program as a Ctrl-C:
# the program gets the SIGINT and ends while its virtual display is still
# there, and only then does the display end. The real scripts/run-main.sh
# runs on a stand-in build: an AppDir whose AppRun notes the signals it gets
# and takes a while to close (as the program does, keeping a signal it was
# started with ignored), gloves that name two ports and sleep, and an Xvfb
# first on PATH that, like an X server, takes a SIGINT even when started
# with it ignored. The script runs in a process group of its own, and the
# Ctrl-C is a SIGINT to all of that group, as a terminal sends it.
#   scripts/test-run-main-interrupt.sh <source dir>
set -euo pipefail
src=$(readlink -f "$1")
work=$(mktemp -d)
build=$work/build
events=$work/events
export EVENTS=$events
cleanup() {
  local f
  for f in "$work"/*.pid; do
    [[ -s $f ]] && kill -KILL "$(cat "$f")" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir -p "$build/package/new_zelora.AppDir" "$build/tools" "$work/bin"
# The program: closing takes a second, and it says whether its display was
# still there when it was done.
cat >"$build/package/new_zelora.AppDir/AppRun" <<'EOF'
#!/usr/bin/env bash
echo "$$" >"$WORK/app.pid"
# The first signal counts, as in the program.
signal=
got() {
  [[ -n $signal ]] && return
  signal=$1
  echo "app got $1" >>"$EVENTS"
}
trap 'got INT' INT
trap 'got TERM' TERM
trap 'got HUP' HUP
echo "app running on $DISPLAY" >>"$EVENTS"
while [[ -z $signal ]]; do sleep 0.1; done
sleep 1
if kill -0 "$(cat "$WORK/xvfb.pid")" 2>/dev/null; then
  echo "app closed with its display" >>"$EVENTS"
else
  echo "app closed without its display" >>"$EVENTS"
fi
echo "app ended" >>"$EVENTS"
EOF
cat >"$build/tools/zelora_glovesim" <<'EOF'
#!/usr/bin/env bash
echo "left $WORK/left"
echo "right $WORK/right"
exec sleep 600
EOF
cat >"$build/tools/zelora_screengrab" <<'EOF'
#!/usr/bin/env bash
: >"$1"
EOF
cat >"$work/bin/Xvfb" <<'EOF'
#!/usr/bin/env python3
import os, signal, sys, time
with open(os.path.join(os.environ["WORK"], "xvfb.pid"), "w") as f:
    f.write(f"{os.getpid()}\n")
def ended(signo, frame):
    with open(os.environ["EVENTS"], "a") as f:
        f.write(f"Xvfb got {signal.Signals(signo).name[3:]}\nXvfb ended\n")
    sys.exit(0)
for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    signal.signal(s, ended)
os.write(3, b"99\n")
os.close(3)
while True:
    time.sleep(1)
EOF
chmod +x "$build/package/new_zelora.AppDir/AppRun" "$build/tools/"* "$work/bin/Xvfb"

# wait_for <seconds> <command...>: true once the command is, false when the
# time is up.
wait_for() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.1
  done
}
running() { grep -q '^app running' "$events" 2>/dev/null; }
script_ended() { [[ -s $work/status ]]; }

(
  unset DISPLAY WAYLAND_DISPLAY XDG_RUNTIME_DIR
  export WORK=$work PATH=$work/bin:$PATH
  status=0
  # As from a terminal: SIGINT not ignored, as a background job's is.
  setsid env --default-signal=INT bash "$src/scripts/run-main.sh" "$build" </dev/null >"$work/log" 2>&1 &
  echo "$!" >"$work/script.pid"
  wait "$!" || status=$?
  echo "$status" >"$work/status"
) &
runner=$!
fail() {
  echo "run-main interrupt: FAIL  $1"
  [[ -s $work/log ]] && sed 's/^/  | /' "$work/log"
  [[ -s $events ]] && sed 's/^/  > /' "$events"
  exit 1
}
wait_for 60 running || fail "the program did not start"
kill -INT -- "-$(cat "$work/script.pid")"
wait_for 120 script_ended || fail "run-main.sh still running 120 s after the Ctrl-C"
wait "$runner" || true

# What must have happened, in this order, and what must not have.
expected=("app got INT" "app closed with its display" "app ended" "Xvfb got TERM" "Xvfb ended")
mapfile -t seen < <(grep -v '^app running' "$events")
[[ $(cat "$work/status") == 130 ]] || fail "run-main.sh exited $(cat "$work/status"), not 130"
[[ ${seen[*]} == "${expected[*]}" ]] ||
  fail "the events were not: $(printf '%s; ' "${expected[@]}")"
kill -0 "$(cat "$work/xvfb.pid")" 2>/dev/null && fail "Xvfb still running"
# All ended and waited for: no pid to end at the clean-up.
rm -f "$work"/*.pid
echo "run-main interrupt: ok    Ctrl-C ends the program, then its display"
