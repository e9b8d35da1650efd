#!/usr/bin/env bash
# The main job: the packaged application, started through its AppRun, on two
# simulated gloves, logged in as "demo" with a two-glove session started
# (the application's automatic run from the environment, kept going until
# the window closes). Closing the window or Ctrl-C ends it and the gloves.
# On a Ctrl-C, TERM or HUP the program is ended first, with that signal,
# handed on by this script alone (once, however the signal came: the program
# ends at once, without closing, on a second), while its gloves and display
# are still there; it has 20 s to close, then is killed. Then the gloves and
# the virtual display end. Killed outright (kill -9, the out-of-memory
# killer), it leaves nothing running: each of them gets a TERM at once.
# Settings and data go under build/run unless XDG_CONFIG_HOME or
# ZELORA_DATA_ROOT say otherwise.
#   scripts/run-main.sh <optimised build dir>     (make run, after package.sh --appdir)
set -euo pipefail
build=$(cd "$1" && pwd)
appdir=$build/package/new_zelora.AppDir
tools=$build/tools
run_dir=$(cd "$build/.." && pwd)/run
export XDG_CONFIG_HOME=${XDG_CONFIG_HOME:-$run_dir/config}
export ZELORA_DATA_ROOT=${ZELORA_DATA_ROOT:-$run_dir/data}
mkdir -p "$XDG_CONFIG_HOME" "$ZELORA_DATA_ROOT"
if [[ -z ${XDG_RUNTIME_DIR:-} ]]; then
  export XDG_RUNTIME_DIR=$run_dir/runtime
  (umask 077 && mkdir -p "$XDG_RUNTIME_DIR")
fi
# A try-out on simulated gloves asks no update server and leaves the
# display's refresh rate alone.
export ZEQ_UPDATE_DISABLE=1 ZEQ_KEEP_DISPLAY=1

# The program's pid while it runs, and the rest: gloves, display, typing.
app_pid=
pids=()
stop=TERM
# shellcheck disable=SC2317  # called from the EXIT trap
cleanup() {
  trap '' INT TERM HUP
  if [[ -n $app_pid ]]; then
    kill -"$stop" "$app_pid" 2>/dev/null || true
    local end=$((SECONDS + 20)) stat
    # Ended once it is a zombie or gone (this shell reaps its children as
    # they end).
    while read -r stat 2>/dev/null <"/proc/$app_pid/stat" && [[ ${stat##*) } != Z* ]]; do
      if ((SECONDS >= end)); then
        kill -KILL "$app_pid" 2>/dev/null || true
        break
      fi
      sleep 0.1
    done
    wait "$app_pid" 2>/dev/null || true
  fi
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'stop=INT; exit 130' INT
trap 'stop=TERM; exit 143' TERM
trap 'stop=HUP; exit 129' HUP

# Without a display (a server, a container, CI) the window goes to a virtual
# one, and its picture to a file. The server is a session of its own: the
# terminal's Ctrl-C reaches all of its foreground group, and an X server
# takes a SIGINT even when started with it ignored (so do the gloves); it
# must outlast the program, and this script ends it. Should this script be
# killed outright, it gets a TERM as the program does (below), at the same
# moment: nobody is left to wait for the program's close first.
shots=
if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  fd_file=$(mktemp)
  setsid setpriv --pdeathsig TERM Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$fd_file" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 100); do [[ -s $fd_file ]] && break; sleep 0.1; done
  DISPLAY=:$(head -n1 "$fd_file")
  export DISPLAY
  rm -f "$fd_file"
  shots=$run_dir/window.png
  echo "No display: the window runs on a virtual display ($DISPLAY); its picture is saved every 5 s to $shots"
fi
unset QT_QPA_PLATFORM

# The gloves first, so their paths can be handed to the application. Their
# hands loop through open hand, fist, finger waves, thumb touches and a wrist
# turn; a line typed here makes them perform a guided calibration gesture.
# A session of their own, as the display's: they end after the program, or
# with this script, as the display does.
coproc GLOVES { exec setsid setpriv --pdeathsig TERM "$tools/zelora_glovesim" --hand left --hand right --gestures stdin; }
pids+=("$GLOVES_PID")
declare -A port
for _ in 1 2; do
  read -r -t 10 hand path <&"${GLOVES[0]}"
  port[$hand]=$path
  echo "simulated $hand glove on $path"
done
if [[ -t 0 ]]; then
  # A background job would read /dev/null, and children do not get the
  # coprocess's descriptors: hand both on as ordinary ones. Left behind by
  # this script, it would take the next line typed to the shell.
  exec {typed}<&0 {to_gloves}>&"${GLOVES[1]}"
  setpriv --pdeathsig TERM cat <&"$typed" >&"$to_gloves" &
  pids+=($!)
  echo "To calibrate on the simulated hands: press 左手标定 or 右手标定, then type the title of each"
  echo "step the guide shows (平放静止, 握拳静止, 重复握拳, 拇指伸展) and Enter; 'loop' lets them move again."
fi

export ZEQ_AUTO_LEFT=${port[left]} ZEQ_AUTO_RIGHT=${port[right]} ZEQ_AUTO_USER=demo
# The automatic run stops its session after this long: in effect never.
export ZEQ_AUTO_SECONDS=2000000
# The program takes a second stop signal to mean "end at once, without
# closing": only this script hands it one, so it runs in a session of its
# own, as the display and the gloves do, out of the terminal's Ctrl-C (and
# with no controlling terminal, so that its writes to one are never stopped
# by `stty tostop`). Should this script be killed outright, the program gets
# a TERM all the same: the kernel's, on this script's death, as the display,
# the gloves and the typing get theirs. That signal is tied to the parent of
# the process that asked for it: setsid here forks no child of its own (it
# does only in a process-group leader, and a background child of a script
# without job control never is one), so the one that gets it is the program
# itself, a child of this script, through its AppRun's exec. A background
# job starts with SIGINT ignored, and the program keeps a signal it was
# started with ignored: the INT this script hands on must reach it.
setsid setpriv --pdeathsig TERM env --default-signal=INT "$appdir/AppRun" &
app_pid=$!

if [[ -n $shots ]]; then
  while kill -0 "$app_pid" 2>/dev/null; do
    sleep 5
    "$tools/zelora_screengrab" "$shots.tmp" >/dev/null 2>&1 && mv -f "$shots.tmp" "$shots"
  done
fi
set +e
wait "$app_pid"
status=$?
set -e
app_pid=
exit "$status"
