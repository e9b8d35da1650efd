#!/usr/bin/env bash
# The main job of an optimised build: the application's main window against
# two simulated gloves, logged in as "demo" with a two-glove session started.
# Closing the window or Ctrl-C quits. Settings and data go under build/run unless
# XDG_CONFIG_HOME or ZELORA_DATA_ROOT say otherwise.
set -euo pipefail
dir=$1
run_dir=$(cd "$dir/.." && pwd)/run
export XDG_CONFIG_HOME=${XDG_CONFIG_HOME:-$run_dir/config}
export ZELORA_DATA_ROOT=${ZELORA_DATA_ROOT:-$run_dir/data}
mkdir -p "$XDG_CONFIG_HOME" "$ZELORA_DATA_ROOT"
# A try-out on simulated gloves asks no update server.
export ZEQ_UPDATE_DISABLE=1
# Without a display the application still runs; nothing of it is on screen.
if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
fi

# The gloves first, so their paths can be handed to the application, which
# keeps its arguments through its start-up's re-execution.
coproc GLOVES { exec "$dir/tools/zelora_glovesim" --hand left --hand right; }
gloves_pid=$GLOVES_PID
trap 'kill -TERM "$gloves_pid" 2>/dev/null || true; wait "$gloves_pid" 2>/dev/null || true' EXIT
declare -A port
for _ in 1 2; do
  read -r -t 10 hand path <&"${GLOVES[0]}"
  port[$hand]=$path
  echo "simulated $hand glove on $path"
done

"$dir/tools/zelora_demo" --left "${port[left]}" --right "${port[right]}"
