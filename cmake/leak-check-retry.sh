#!/usr/bin/env bash
# Runs a test program once more when LeakSanitizer itself failed at exit
# (the tests had passed and nothing was checked). The one such failure known,
# its tracer scanning a dynamic thread-local block of made-up size, repeats on
# a re-run and is kept away by the test options instead (ZELORA_X11_TEST_ENV
# in Zelora.cmake). Any other failure, a reported leak included, is returned
# as it is.
set -u
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# Only the error stream is copied: the standard output stays the program's
# own (the test discovery reads the list of tests from it).
{ "$@" 2>&1 1>&3 3>&- | tee "$log" >&2; status=${PIPESTATUS[0]}; } 3>&1
if [[ $status -ne 0 ]] && grep -q "LeakSanitizer has encountered a fatal error" "$log" &&
   ! grep -q "ERROR: LeakSanitizer: detected memory leaks" "$log"; then
  echo "leak checker failed by itself; running the test once more" >&2
  exec "$@"
fi
exit "$status"
