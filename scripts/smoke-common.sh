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

# start_app <work dir> <AppDir> <seconds> <time-out seconds>: the program
# through its AppRun on the gloves, the automatic run recording to
# <work dir>/rec for <seconds>, settings and data under <work dir>, its log
# in <work dir>/app.log; app_pid is the program.
start_app() {
  local work=$1 appdir=$2 seconds=$3 limit=$4
  mkdir -p "$work/config" "$work/data" "$work/rec"
  (
    cd "$work"
    unset QT_QPA_PLATFORM QT_PLUGIN_PATH LD_LIBRARY_PATH APPDIR
    export XDG_CONFIG_HOME=$work/config ZELORA_DATA_ROOT=$work/data
    export ZEQ_UPDATE_DISABLE=1 ZEQ_KEEP_DISPLAY=1
    export ZEQ_AUTO_LEFT=${port[left]} ZEQ_AUTO_RIGHT=${port[right]}
    export ZEQ_AUTO_SECONDS=$seconds ZEQ_AUTO_RECORD=1 ZEQ_AUTO_STORAGE=$work/rec
    exec timeout "$limit" "$appdir/AppRun"
  ) >"$work/app.log" 2>&1 &
  app_pid=$!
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
