# Sourced by the smoke runs: a virtual display, two simulated gloves and the
# packaged program on them, each started the same way in every run.

# start_display <work dir>: an Xvfb of its own on a free display number;
# DISPLAY names it and xvfb_pid is its process.
start_display() {
  local work=$1
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
  xvfb_pid=$!
  for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
  [[ -s $work/display ]] || { echo "smoke: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; return 1; }
  export DISPLAY=:$(head -n1 "$work/display")
}

# start_gloves <build dir>: a left and a right simulated glove; port[left]
# and port[right] hold their paths and gloves_pid is the simulator.
start_gloves() {
  local hand path
  coproc GLOVES { exec "$1/tools/zelora_glovesim" --hand left --hand right; }
  gloves_pid=$GLOVES_PID
  declare -gA port
  for _ in 1 2; do
    read -r -t 10 hand path <&"${GLOVES[0]}"
    port[$hand]=$path
  done
}

# start_app <work dir> <seconds> <time-out seconds> <program> [arguments...]:
# the program (an AppDir's AppRun, or an AppImage) on the gloves, the
# automatic run recording for <seconds>, its settings under <work dir>, its
# temporary folder <work dir>/tmp, started from the empty folder
# <work dir>/cwd, its log in <work dir>/app.log; app_pid is the process
# started, rec the folder the recording goes to.
# Started from its AppRun, the program's data go to <work dir>/data and the
# recording to <work dir>/rec. An AppImage is started as a user starts it:
# nothing says where the data go, so they and the recording land in
# "Zelora.Data" beside the AppImage.
start_app() {
  local work=$1 seconds=$2 limit=$3 program=$4
  shift 4
  mkdir -p "$work/config" "$work/share" "$work/tmp" "$work/cwd"
  if [[ $(basename "$program") == AppRun ]]; then
    mkdir -p "$work/data" "$work/rec"
    rec=$work/rec
  else
    rec=$(dirname "$(readlink -f "$program")")/Zelora.Data
  fi
  (
    cd "$work/cwd"
    unset QT_QPA_PLATFORM QT_PLUGIN_PATH LD_LIBRARY_PATH APPDIR APPIMAGE ARGV0 OWD APPIMAGE_EXTRACT_AND_RUN
    unset ZELORA_DATA_ROOT ZEQ_AUTO_STORAGE
    export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/share TMPDIR=$work/tmp
    export ZEQ_UPDATE_DISABLE=1 ZEQ_KEEP_DISPLAY=1
    export ZEQ_AUTO_LEFT=${port[left]} ZEQ_AUTO_RIGHT=${port[right]}
    export ZEQ_AUTO_SECONDS=$seconds ZEQ_AUTO_RECORD=1
    if [[ $(basename "$program") == AppRun ]]; then
      export ZELORA_DATA_ROOT=$work/data ZEQ_AUTO_STORAGE=$work/rec
    fi
    exec timeout "$limit" "$program" "$@"
  ) >"$work/app.log" 2>&1 &
  app_pid=$!
}

# program_seen <work dir>: whether the program new_zelora runs under app_pid
# yet; once it does, <work dir>/seen holds what it was started with: its
# pid, APPIMAGE, APPDIR, the file it runs and the type of the file system
# mounted at APPDIR ("none" when APPDIR is no mount point).
program_seen() {
  local work=$1 pid environment appdir fstype
  [[ -s $work/seen ]] && return 0
  pid=$(descendant_running "$app_pid" /usr/bin/new_zelora) || return 1
  # One reading for every value: the program re-executes itself as it
  # starts, and two readings can fall on either side of that.
  environment=$(environment_of "$pid") || return 1
  appdir=$(sed -n 's/^APPDIR=//p' <<<"$environment")
  fstype=$(awk -v dir="$appdir" '{ for (i = 7; $i != "-"; i++) {} } $5 == dir { type = $(i + 1) } END { print type ? type : "none" }' /proc/self/mountinfo)
  {
    echo "pid=$pid"
    grep -E '^(APPIMAGE|APPDIR)=' <<<"$environment"
    echo "exe=$(readlink "/proc/$pid/exe")"
    echo "fstype=$fstype"
  } >"$work/seen.part" 2>/dev/null || return 1
  mv "$work/seen.part" "$work/seen"
}

# environment_of <pid>: the environment <pid> was started with, an entry a
# line. While a process replaces its image (the program re-executes itself
# as it starts) the kernel shows no environment at all for a moment, until
# the new image's is in place: that moment is waited out. Fails once the
# process has ended, or shows none for five seconds.
environment_of() {
  local pid=$1 entries stat
  for _ in $(seq 100); do
    entries=$(tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ") || return 1
    [[ -n $entries ]] && { printf '%s\n' "$entries"; return 0; }
    { stat=$(<"/proc/$pid/stat"); } 2>/dev/null || return 1
    [[ ${stat##*) } == Z* ]] && return 1
    sleep 0.05
  done
  return 1
}

# descendant_running <pid> <path end>: the pid of the first process below
# <pid> whose executable's path ends in <path end>. By the file, not the
# process name: the program re-executes itself through /proc/self/exe, and
# is then named "exe".
descendant_running() {
  local parent=$1 file=$2 child found
  for child in $(cat /proc/"$parent"/task/*/children 2>/dev/null); do
    if [[ $(readlink "/proc/$child/exe" 2>/dev/null) == *"$file" ]]; then
      echo "$child"
      return 0
    fi
    found=$(descendant_running "$child" "$file") && { echo "$found"; return 0; }
  done
  return 1
}

# seen <work dir> <key>: a value program_seen noted.
seen() { sed -n "s/^$2=//p" "$1/seen" 2>/dev/null || true; }

# appimage_checks <work dir> <AppImage> <mounted | extracted>: after an
# AppImage's run, one line per check through the caller's check function:
# the program saw APPIMAGE and APPDIR as they should be and ran from the
# image, nothing is left mounted or in its temporary folder, and its data
# landed beside the AppImage, in its folder of its own, and nowhere else.
appimage_checks() {
  local work=$1 appimage=$2 mode=$3 appdir folder listing
  appimage=$(readlink -f "$appimage")
  folder=$(dirname "$appimage")
  appdir=$(seen "$work" APPDIR)
  check "the program was seen running" test -s "$work/seen"
  check "APPIMAGE is the AppImage's own path (was '$(seen "$work" APPIMAGE)')" test "$(seen "$work" APPIMAGE)" = "$appimage"
  check "APPDIR lies in the temporary folder (was '$appdir')" test "${appdir#"$work/tmp/"}" != "$appdir"
  check "the program ran from APPDIR (was '$(seen "$work" exe)')" test "$(seen "$work" exe)" = "$appdir/usr/bin/new_zelora"
  if [[ $mode == mounted ]]; then
    check "APPDIR was a FUSE mount (was '$(seen "$work" fstype)')" bash -c '[[ $1 == fuse* ]]' _ "$(seen "$work" fstype)"
  else
    check "APPDIR was an extracted folder, not a mount (was '$(seen "$work" fstype)')" test "$(seen "$work" fstype)" = none
  fi
  check "no mount left under the temporary folder" \
    bash -c '! awk -v tmp="$1/" '"'"'index($5, tmp) == 1 { print; found = 1 } END { exit !found }'"'"' /proc/self/mountinfo' _ "$work/tmp"
  check "nothing left in the temporary folder" bash -c '[[ -z $(ls -A "$1") ]] || { ls -lA "$1"; false; }' _ "$work/tmp"
  check "the users' folder in Zelora.Data beside the AppImage" test -d "$folder/Zelora.Data/assets/users/auto"
  check "the gloves' parameters in Zelora.Data beside the AppImage" \
    test "$(find "$folder/Zelora.Data/param" -type f 2>/dev/null | wc -l)" -ge 2
  check "the recording in Zelora.Data beside the AppImage" \
    test -n "$(find "$folder/Zelora.Data" -name joints_position.csv -print -quit)"
  listing=$(ls -A "$folder" 2>/dev/null | LC_ALL=C sort | tr '\n' '|' || true)
  check "beside the AppImage only Zelora.Data (found '$listing')" \
    test "$listing" = "$(printf '%s\n' "$(basename "$appimage")" Zelora.Data | LC_ALL=C sort | tr '\n' '|')"
  # The pose runtime's own log goes to the working directory, as it does
  # however the program is started; nothing else does.
  listing=$(ls -A "$work/cwd" 2>/dev/null | awk '$0 != "zelora_runtime.log" { printf "%s|", $0 }' || true)
  check "no data in the folder it was started from (found '$listing')" test -z "$listing"
}

# own_folder <work dir> <AppImage>: a copy of the AppImage alone in a folder
# whose name holds a space and a quote, as a user keeps it; prints its path.
own_folder() {
  local dir="$1/the user's folder"
  mkdir -p "$dir"
  cp "$2" "$dir/"
  echo "$dir/$(basename "$2")"
}

# unmount_under <folder>: takes down whatever a failed run left mounted
# below the folder, so that it can be removed.
unmount_under() {
  local dir
  awk -v top="$1/" 'index($5, top) == 1 { print $5 }' /proc/self/mountinfo | sort -r | while read -r dir; do
    fusermount3 -u -z "$dir" 2>/dev/null || umount -l "$dir" 2>/dev/null || true
  done
}

# pills_shown <build dir> <screenshot.png> <colours file>: grabs the screen
# and says whether both gloves' battery pills show (the colour counts of the
# top bar and the pills go to the colours file).
pills_shown() {
  local groups
  "$1/tools/zelora_screengrab" "$2" 222426 22c55e >"$3" 2>&1 || return 1
  groups=$(sed -n 's/^22c55e pixels=[0-9]* groups=\([0-9]*\) .*$/\1/p' "$3")
  [[ ${groups:-0} -ge 2 ]]
}

# until_app_ends_or <command...>: runs the command every half second until it
# succeeds (true) or the program has ended (false).
until_app_ends_or() {
  until "$@"; do
    kill -0 "$app_pid" 2>/dev/null || return 1
    sleep 0.5
  done
}

# check <what> <command...>: one check of a run, said as ok or FAIL after
# $check_label; the caller's checks and failures count them.
check() {
  local what=$1
  shift
  checks=$((checks + 1))
  if "$@"; then
    echo "$check_label: ok    $what"
  else
    echo "$check_label: FAIL  $what"
    failures=$((failures + 1))
  fi
}

# --- Parts run side by side --------------------------------------------------
# The smoke runs wait for their programs much more than they compute, so
# independent parts run at once, as many as the run's slots allow: from the
# processors the run may use (nproc, which follows taskset), half of them,
# but two on two and one on one; ZELORA_SMOKE_JOBS sets the number. A run
# started by another one shares its slots (ZELORA_SMOKE_SLOTS names the pipe
# that holds one byte per free slot), so that parts inside parts do not
# multiply. Each part's lines go out as they come, marked with its name:
# a part that hangs shows where. Each part is a process group of its own; an
# interrupt ends every part (TERM, so that each takes down what it started,
# then KILL after a grace time) and anything still running from the run's
# temporary folder, and removes that folder.

# smoke_jobs: the number of parts at once.
smoke_jobs() {
  local n=${ZELORA_SMOKE_JOBS:-}
  if [[ -z $n ]]; then
    n=$(nproc)
    ((n <= 2)) || n=$((n / 2 > 2 ? n / 2 : 2))
  fi
  [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "smoke: ZELORA_SMOKE_JOBS must be a count of at least 1 (was '$n')" >&2; return 1; }
  echo "$n"
}

part_names=()
part_cmds=()
part_pooled=()
# part <name> <command...>: a part to run, in one slot. part_own_slots: the
# same for a part that takes slots for its own parts itself.
part() { part_names+=("$1"); part_pooled+=(1); shift; part_cmds+=("$(printf '%q ' "$@")"); }
part_own_slots() { part_names+=("$1"); part_pooled+=(0); shift; part_cmds+=("$(printf '%q ' "$@")"); }

# parts_begin <label>: the slots (shared or new) and a temporary folder for
# the run, which every part's temporary folders go into (TMPDIR).
parts_begin() {
  parts_label=$1
  parts_dir=$(mktemp -d "${TMPDIR:-/tmp}/zelora-smoke.XXXXXX")
  parts_pids=()
  parts_grace=90
  if [[ -n ${ZELORA_SMOKE_SLOTS:-} && -p $ZELORA_SMOKE_SLOTS ]]; then
    exec {slots_fd}<>"$ZELORA_SMOKE_SLOTS"
    parts_grace=60
  else
    local n
    n=$(smoke_jobs) || { rm -rf "$parts_dir"; exit 1; }
    mkfifo "$parts_dir/slots"
    exec {slots_fd}<>"$parts_dir/slots"
    printf "%${n}s" "" | tr ' ' x >&"$slots_fd"
    export ZELORA_SMOKE_SLOTS=$parts_dir/slots
    echo "$parts_label: up to $n parts at once ($(nproc) processors)"
  fi
  mkdir "$parts_dir/tmp"
  export TMPDIR=$parts_dir/tmp
  trap 'parts_interrupted 130' INT
  trap 'parts_interrupted 143' TERM
  trap 'parts_interrupted 129' HUP
  # Job control: each part a process group of its own, which an interrupt
  # can end whole, and which does not take the terminal's Ctrl-C itself.
  set -m
}

# parts_start <index>: the part in the background, once a slot is free.
parts_start() {
  local i=$1
  ((part_pooled[i] == 0)) || read -r -N 1 -u "$slots_fd" _
  (
    # Traps of its own: an interrupt reaches the part's processes, and this
    # shell stays to note how the part ended and free its slot.
    trap : INT TERM HUP
    set +e
    eval "${part_cmds[i]}" </dev/null 2>&1 |
      (trap '' INT TERM HUP; exec awk -v mark="[${part_names[i]}] " -v copy="$parts_dir/out.$i" \
        '{ print mark $0; print $0 >copy; fflush() }')
    status=${PIPESTATUS[0]}
    echo "$status" >"$parts_dir/status.$i"
    ((part_pooled[i] == 0)) || printf x >&"$slots_fd"
    exit "$status"
  ) &
  parts_pids[i]=$!
}

# parts_run: every part given with part, the longest first (the order they
# were given in), then a line for each; false when a part failed.
parts_run() {
  local i failed=() status
  for i in "${!part_names[@]}"; do parts_start "$i"; done
  for i in "${!part_names[@]}"; do
    wait "${parts_pids[i]}" 2>/dev/null || true
  done
  set +m
  for i in "${!part_names[@]}"; do
    status=$(cat "$parts_dir/status.$i" 2>/dev/null || echo lost)
    if [[ $status == 0 ]]; then
      echo "$parts_label: ok    part: ${part_names[i]}"
    else
      echo "$parts_label: FAIL  part: ${part_names[i]} (exit status $status)"
      failed+=("${part_names[i]}")
    fi
  done
  if ((${#failed[@]} > 0)); then
    echo "$parts_label: ${#failed[@]} of ${#part_names[@]} parts failed: $(printf '"%s" ' "${failed[@]}")"
    return 1
  fi
  echo "$parts_label: all ${#part_names[@]} parts passed"
}

# parts_output <index>: what the part printed, unmarked.
parts_output() { cat "$parts_dir/out.$1" 2>/dev/null || true; }

# parts_end: sweeps and removes the run's temporary folder.
parts_end() {
  parts_sweep
  unmount_under "$parts_dir"
  rm -rf --one-file-system "$parts_dir"
}

# parts_sweep: ends what still runs from the run's temporary folder (a
# program under `timeout`, which has a process group of its own, can outlive
# its part when that was killed).
parts_sweep() {
  local pids
  parts_left() {
    find /proc -mindepth 2 -maxdepth 2 \( -name exe -o -name cwd \) -lname "$parts_dir/*" -printf '%h\n' 2>/dev/null |
      sed 's|^/proc/||' | sort -u | grep -vx "$$" || true
  }
  pids=$(parts_left)
  [[ -n $pids ]] || return 0
  # shellcheck disable=SC2086
  kill -TERM $pids 2>/dev/null || true
  for _ in $(seq 50); do [[ -z $(parts_left) ]] && return 0; sleep 0.1; done
  # shellcheck disable=SC2086
  kill -KILL $(parts_left) 2>/dev/null || true
  sleep 0.2
}

# parts_interrupted <status>: every running part ended, TERM first (each
# takes down its displays, mounts and binds), KILL after a grace time (90 s;
# 60 s for a run inside another, which ends its own parts well before the
# outer one gives up on it); then the sweep, and exit.
parts_interrupted() {
  local i end running grace=${parts_grace:-90}
  trap '' INT TERM HUP
  # Without job control again: the commands below run in this shell's group.
  set +m
  echo "$parts_label: interrupted: ending every part" >&2
  for i in "${!parts_pids[@]}"; do kill -TERM -- "-${parts_pids[i]}" 2>/dev/null || true; done
  end=$((SECONDS + grace))
  while ((SECONDS < end)); do
    running=0
    for i in "${!parts_pids[@]}"; do kill -0 "${parts_pids[i]}" 2>/dev/null && running=1; done
    ((running)) || break
    sleep 0.2
  done
  for i in "${!parts_pids[@]}"; do
    if kill -0 "${parts_pids[i]}" 2>/dev/null; then
      echo "$parts_label: part ${part_names[i]} did not end within $grace s: killed" >&2
      kill -KILL -- "-${parts_pids[i]}" 2>/dev/null || true
    fi
  done
  wait 2>/dev/null || true
  parts_end
  exit "$1"
}
