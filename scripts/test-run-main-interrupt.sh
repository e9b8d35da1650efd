#!/usr/bin/env bash
# A Ctrl-C to `make run` without a display closes the program as a Ctrl-C:
# the program gets the SIGINT and ends while its virtual display and its
# gloves are still there, and only then do they end. The real
# scripts/run-main.sh runs on a stand-in build: an AppDir whose AppRun notes
# the signals it gets and takes a while to close (as the program does,
# keeping a signal it was started with ignored), and gloves and an Xvfb
# (first on PATH) that, like the real ones, take a SIGINT even when started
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
for part in Xvfb gloves; do
  if kill -0 "$(cat "$WORK/$part.pid")" 2>/dev/null; then
    echo "app closed with $part" >>"$EVENTS"
  else
    echo "app closed without $part" >>"$EVENTS"
  fi
done
echo "app ended" >>"$EVENTS"
EOF
cat >"$build/tools/zelora_screengrab" <<'EOF'
#!/usr/bin/env bash
: >"$1"
EOF
# The display and the gloves: each takes a SIGINT, TERM or HUP, however it
# was started, and ends on it.
stand_in() {  # stand_in <file> <name> <python lines run once started>
  cat >"$1" <<EOF
#!/usr/bin/env python3
import os, signal, sys, time
with open(os.path.join(os.environ["WORK"], "$2.pid"), "w") as f:
    f.write(f"{os.getpid()}\\n")
def ended(signo, frame):
    with open(os.environ["EVENTS"], "a") as f:
        f.write(f"$2 got {signal.Signals(signo).name[3:]}\\n$2 ended\\n")
    sys.exit(0)
for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    signal.signal(s, ended)
$3
while True:
    time.sleep(1)
EOF
}
stand_in "$work/bin/Xvfb" Xvfb 'os.write(3, b"99\n")
os.close(3)'
stand_in "$build/tools/zelora_glovesim" gloves 'w = os.environ["WORK"]
print(f"left {w}/left\nright {w}/right", flush=True)'
chmod +x "$build/package/new_zelora.AppDir/AppRun" "$build/tools/"* "$work/bin/"*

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

# What must have happened, in this order, and nothing else: the program's
# end, then the display's and the gloves' (those two in either order).
expected=("app got INT" "app closed with Xvfb" "app closed with gloves" "app ended"
          "Xvfb got TERM" "Xvfb ended" "gloves got TERM" "gloves ended")
mapfile -t seen < <(grep -v '^app running' "$events")
[[ $(cat "$work/status") == 130 ]] || fail "run-main.sh exited $(cat "$work/status"), not 130"
[[ "${seen[*]:0:4}" == "${expected[*]:0:4}" &&
   $(printf '%s\n' "${seen[@]:4}" | sort) == $(printf '%s\n' "${expected[@]:4}" | sort) ]] ||
  fail "the events were not: $(printf '%s; ' "${expected[@]}")"
for part in Xvfb gloves; do
  kill -0 "$(cat "$work/$part.pid")" 2>/dev/null && fail "$part still running"
done
# All ended and waited for: no pid to end at the clean-up.
rm -f "$work"/*.pid
echo "run-main interrupt: ok    Ctrl-C ends the program, then its display and gloves"
