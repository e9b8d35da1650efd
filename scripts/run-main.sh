#!/usr/bin/env bash
# The main job of an optimised build: the application once it exists, until
# then the demo of what is built.
set -euo pipefail
dir=$1
if [[ -x "$dir/app/new_zelora" ]]; then
  exec "$dir/app/new_zelora"
fi
exec "$dir/tools/zelora_demo"
