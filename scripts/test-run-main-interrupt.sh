#!/usr/bin/env bash
# A Ctrl-C, TERM or HUP to `make run` without a display hands the program
# exactly one request to end, with the signal that came, while its virtual
# display and its gloves are still there, and only once it has ended do
# they end. The real scripts/run-main.sh runs on a stand-in build: an AppDir
# whose AppRun starts the stand-in program (zelora_stopnotes, which, as the
# program, ends at once, without its close, on a second signal, keeps a
# signal it was started with ignored and notes every delivery with its
# sender), and gloves and an Xvfb (first on PATH) that, like the real ones,
# take a SIGINT even when started with it ignored. The script runs in a
# session of its own; each case sends it one signal. A Ctrl-C is a SIGINT to
# all of its process group, as a terminal sends it, or the terminal's own
# from a pseudo-terminal set to `stty tostop`, which the program writes to.
# A program deaf to its signal is killed after the script's bound, and only
# then do the display and the gloves end. A script killed outright (kill -9,
# as the out-of-memory killer ends it) leaves nothing running: the program,
# the display, the gloves and, on a terminal, the typing it hands on to the
# gloves each get a TERM, the program's from the script (as the kernel sends
# a parent-death signal); on a terminal the script is then a job of a shell
# that outlives it, as an interactive one does. Each case also finds the
# runtime folder the script made private to its user, under a umask that
# would make it readable by all.
#   scripts/test-run-main-interrupt.sh <source dir> <zelora_stopnotes>
set -euo pipefail
src=$(readlink -f "$1")
stopnotes=$(readlink -f "$2")
work=$(mktemp -d)
# Ends what a case left running: every process that carries its WORK in its
# environment. Looked up now, not taken from the pid files: a pid noted
# there may be another program's by now, once its process ended and was
# waited for (pids wrap within a test run).
of_case() {  # of_case <case dir>: the pids of what the case started
  grep -lzxF -- "WORK=$1" /proc/[0-9]*/environ 2>/dev/null | cut -d / -f 3 || true
}
end_case() {  # end_case <case dir>
  local pids
  pids=$(of_case "$1")
  # shellcheck disable=SC2086
  [[ -z $pids ]] || kill -KILL $pids 2>/dev/null || true
}
cleanup() {
  local d
  for d in "$work"/case.*; do end_case "$d"; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# stand_in <file> <name> <python lines run once started>: the display or the
# gloves. Each takes a SIGINT, TERM or HUP, however it was started, and ends
# on it, noting whether the program had ended by then.
stand_in() {
  cat >"$1" <<EOF
#!/usr/bin/env python3
import os, signal, sys, time
work = os.environ["WORK"]
with open(os.path.join(work, "$2.pid"), "w") as f:
    f.write(f"{os.getpid()}\\n")
def app_state():
    try:
        with open(os.path.join(work, "app.pid")) as f:
            pid = f.read().strip()
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rpartition(") ")[2][:1]
    except (OSError, ValueError):
        return "gone"
    return "gone" if state in ("Z", "X") else "running"
def ended(signo, frame):
    with open(os.environ["EVENTS"], "a") as f:
        f.write(f"$2 got {signal.Signals(signo).name[3:]} with the app {app_state()}\\n$2 ended\\n")
    sys.exit(0)
for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    signal.signal(s, ended)
$3
while True:
    time.sleep(1)
EOF
  chmod +x "$1"
}

# stand_in_build <case dir>: the build run-main.sh is given, below it, and
# the Xvfb in its bin/.
stand_in_build() {
  local build=$1/build
  mkdir -p "$build/package/new_zelora.AppDir" "$build/tools" "$1/bin"
  cat >"$build/package/new_zelora.AppDir/AppRun" <<'EOF'
#!/usr/bin/env bash
echo "$$" >"$WORK/app.pid"
echo "app says hello"
exec "$STOPNOTES" "$EVENTS" "$APP_MODE" Xvfb="$WORK/Xvfb.pid" gloves="$WORK/gloves.pid"
EOF
  cat >"$build/tools/zelora_screengrab" <<'EOF'
#!/usr/bin/env bash
: >"$1"
EOF
  chmod +x "$build/package/new_zelora.AppDir/AppRun" "$build/tools/zelora_screengrab"
  stand_in "$1/bin/Xvfb" Xvfb 'os.write(3, b"99\n")
os.close(3)'
  stand_in "$build/tools/zelora_glovesim" gloves 'print(f"left {work}/left\nright {work}/right", flush=True)'
}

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
# The script's pid is noted after it was started: on a loaded machine the
# program may run before it is.
running() { grep -q '^app running' "$dir/events" 2>/dev/null && [[ -s $dir/script.pid ]]; }
script_ended() { [[ -s $dir/status ]]; }
gone() {  # gone <pid file>: the process it names has ended and been waited for
  [[ ! -e /proc/$(cat "$1") ]]
}
ended() {  # ended <pid file>: the process it names has ended (a zombie has)
  local stat
  ! read -r stat 2>/dev/null <"/proc/$(cat "$1")/stat" || [[ ${stat##*) } == [ZX]* ]]
}
typing() {  # the pids of the case's cat that hands typed lines on, if any
  local pid comm
  for pid in $(of_case "$dir"); do
    read -r comm 2>/dev/null <"/proc/$pid/comm" && [[ $comm == cat ]] && echo "$pid"
  done
  return 0
}
typing_started() { [[ -n $(typing) ]]; }
# What of the script's is still running, by name.
left_running() {
  local what=()
  ended "$dir/app.pid" || what+=(program)
  ended "$dir/Xvfb.pid" || what+=(display)
  ended "$dir/gloves.pid" || what+=(gloves)
  [[ -z $(typing) ]] || what+=("typing (cat)")
  echo "${what[*]}"
}
nothing_left() { [[ -z $(left_running) ]]; }

# On a pseudo-terminal set to `stty tostop`, as a job of a shell that
# controls it (the script's process group its foreground one): for an INT,
# the terminal's own Ctrl-C once the program runs. Its output goes to the
# log, its status to status. The shell stays, as an interactive one does,
# for a KILL until the case is released, else until the script has ended.
# In place of the calling shell.
on_terminal() {
  exec python3 - "$dir" "$src/scripts/run-main.sh" "$signal" <<'EOF'
import os, pty, select, sys, time
d, script, signal = sys.argv[1:4]
shell = """stty tostop; set -m
bash "$0" "$1/build" &
echo "$!" >"$1/script.pid"
fg >/dev/null
echo "$?" >"$1/status"
if [[ $2 == KILL ]]; then
  for _ in $(seq 1800); do [[ -e $1/release ]] && break; sleep 0.1; done
fi
"""
pid, fd = pty.fork()
if pid == 0:
    os.execvp("bash", ["bash", "-c", shell, script, d, signal])
out = b""
sent = signal != "INT"
end = time.monotonic() + 180
while time.monotonic() < end:
    if not sent:
        try:
            with open(os.path.join(d, "events")) as f:
                if any(line.startswith("app running") for line in f):
                    os.write(fd, b"\x03")
                    sent = True
        except OSError:
            pass
    if select.select([fd], [], [], 0.1)[0]:
        try:
            data = os.read(fd, 4096)
        except OSError:
            break
        if not data:
            break
        out += data
with open(os.path.join(d, "log"), "wb") as f:
    f.write(out)
EOF
}

failures=0
fail() {
  echo "run-main interrupt: FAIL  $name: $1"
  [[ -s $dir/log ]] && sed 's/^/  | /' "$dir/log"
  [[ -s $dir/events ]] && sed 's/^/  > /' "$dir/events"
  failures=$((failures + 1))
}

# case | signal | sent to | the program
#   group: all of the script's process group, as a terminal sends its
#   Ctrl-C; script: the script alone; terminal: the script a job on a
#   terminal, an INT the terminal's Ctrl-C, another signal to the script
#   alone
#   closes: closes on its first signal; deaf: notes its signals, never closes
i=0
while read -r signal target mode; do
  i=$((i + 1))
  name="$signal to the $target, the program $mode"
  dir=$work/case.$i
  mkdir -p "$dir"
  stand_in_build "$dir"
  export WORK=$dir EVENTS=$dir/events STOPNOTES=$stopnotes APP_MODE=$mode
  if [[ $target == terminal ]]; then
    (
      unset DISPLAY WAYLAND_DISPLAY XDG_RUNTIME_DIR
      umask 022
      PATH=$dir/bin:$PATH on_terminal
    ) &
  else
    (
      unset DISPLAY WAYLAND_DISPLAY XDG_RUNTIME_DIR
      umask 022
      status=0
      # As from a terminal: SIGINT not ignored, as a background job's is.
      PATH=$dir/bin:$PATH setsid env --default-signal=INT bash "$src/scripts/run-main.sh" "$dir/build" </dev/null >"$dir/log" 2>&1 &
      echo "$!" >"$dir/script.pid"
      # A script killed outright is no news on this script's output.
      wait "$!" 2>/dev/null || status=$?
      echo "$status" >"$dir/status"
    ) &
  fi
  runner=$!
  if ! wait_for 60 running; then
    fail "the program did not start"
    wait "$runner" || true
    continue
  fi
  script=$(cat "$dir/script.pid")
  # On a terminal the script hands typed lines on to the gloves: it has
  # started doing so before it starts the program, but may not be at it yet.
  if [[ $target == terminal && $signal == KILL ]] && ! wait_for 60 typing_started; then
    fail "no cat hands typed lines on"
    end_case "$dir"
    wait "$runner" 2>/dev/null || true
    continue
  fi
  case $target in
    group) kill -"$signal" -- "-$script" ;;
    script | terminal) [[ $target == terminal && $signal == INT ]] || kill -"$signal" "$script" ;;
  esac
  # A deaf program holds the script for its 20 s bound.
  if ! wait_for 180 script_ended; then
    fail "run-main.sh still running 180 s after the $signal"
    continue
  fi
  # Killed outright, the script leaves all of them their TERM at once.
  if [[ $signal == KILL ]] && ! wait_for 60 nothing_left; then
    fail "still running 60 s after the script was killed: $(left_running)"
    end_case "$dir"
    wait "$runner" 2>/dev/null || true
    continue
  fi
  touch "$dir/release"
  wait "$runner" || true

  # What must have happened, in this order, and nothing else: one request
  # to the program, handed on by the script, its close if it closes, then
  # the display's and the gloves' end (those two in either order). With the
  # script killed, the kernel's TERM in its name goes to all three at once
  # (the program's line first here): its close may find either still there
  # or gone.
  sent=$signal
  declare -A statuses=([INT]=130 [TERM]=143 [HUP]=129 [KILL]=137)
  after=("Xvfb got TERM with the app gone" "Xvfb ended" "gloves got TERM with the app gone" "gloves ended")
  if [[ $signal == KILL ]]; then
    sent=TERM
    mapfile -t seen < <({ grep '^app' "$dir/events" | grep -v '^app running'; grep -v '^app' "$dir/events"; } |
                         sed -E 's/^app closed with(out)? /app closed with or without /; s/ with the app gone$/ with the app running or gone/; s/ with the app running$/ with the app running or gone/')
    after=("${after[@]/ with the app gone/ with the app running or gone}")
  else
    mapfile -t seen < <(grep -v '^app running' "$dir/events")
  fi
  expected=("app got $sent from $script")
  if [[ $mode == closes ]]; then
    closed=with
    [[ $signal == KILL ]] && closed="with or without"
    expected+=("app closed $closed Xvfb" "app closed $closed gloves" "app ended")
  fi
  n=${#expected[@]}
  status=$(cat "$dir/status")
  if [[ $status != "${statuses[$signal]}" ]]; then
    fail "run-main.sh exited $status, not ${statuses[$signal]}"
  elif [[ "${seen[*]:0:n}" != "${expected[*]}" ||
          $(printf '%s\n' "${seen[@]:n}" | sort) != $(printf '%s\n' "${after[@]}" | sort) ]]; then
    fail "the events were not: $(printf '%s; ' "${expected[@]}" "${after[@]}")"
  elif [[ $signal != KILL ]] && ! gone "$dir/app.pid"; then
    fail "the program still running, or not waited for"
  elif [[ $signal != KILL ]] && ! { gone "$dir/Xvfb.pid" && gone "$dir/gloves.pid"; }; then
    fail "the display or the gloves still running"
  elif [[ $(stat -c %a "$dir/run/runtime" 2>&1) != 700 ]]; then
    fail "the runtime folder it made has mode $(stat -c %a "$dir/run/runtime" 2>&1), not 700"
  elif [[ $target == terminal ]] && ! grep -q '^app says hello' "$dir/log"; then
    fail "the program's line did not reach the terminal"
  else
    echo "run-main interrupt: ok    $name"
  fi
done <<'CASES'
INT  group    closes
INT  terminal closes
TERM group    closes
TERM script   closes
HUP  script   closes
INT  group    deaf
KILL script   closes
KILL terminal closes
CASES
((failures == 0))
