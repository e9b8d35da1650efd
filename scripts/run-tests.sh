#!/usr/bin/env bash
# Runs every test of a sanitizer build. Qt tests get the offscreen platform;
# the GL tests also need an X server for Mesa's GLX, so one Xvfb runs for the
# whole test run. Only the GL tests are shown it (ZELORA_GL_DISPLAY): with a
# display every other Qt test would load the GL driver too.
set -euo pipefail
dir=$1
jobs=${2:-$(nproc)}
export QT_QPA_PLATFORM=offscreen

if command -v Xvfb >/dev/null; then
  display_file=$(mktemp)
  # -noreset: by default the server resets when its last client leaves, and a
  # test connecting during that reset fails to open the display.
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$display_file" 2>/dev/null &
  xvfb_pid=$!
  trap 'kill "$xvfb_pid" 2>/dev/null || true; rm -f "$display_file"' EXIT
  for _ in $(seq 100); do
    [[ -s $display_file ]] && break
    sleep 0.1
  done
  if [[ -s $display_file ]]; then
    export ZELORA_GL_DISPLAY=:$(head -n 1 "$display_file")
  fi
fi
# intercept_tls_get_addr=0 keeps the leak checker from crashing on its own
# guess at a dynamic thread-local block's size (see ZELORA_X11_TEST_ENV in
# cmake/Zelora.cmake).
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:intercept_tls_get_addr=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# ctest starts the tests it knows to be longest first, so that none of them
# ends the run alone. A fresh tree takes their costs from the list kept with
# the scripts; from then on ctest keeps its own.
costs=$dir/Testing/Temporary/CTestCostData.txt
if [[ ! -s $costs ]]; then
  mkdir -p "$(dirname "$costs")"
  cp "$(dirname "$0")/ctest-costs.txt" "$costs"
fi
ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600
