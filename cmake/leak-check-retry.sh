#!/usr/bin/env bash
# Runs a test program once more when LeakSanitizer itself failed at exit.
# Its tracer thread, which stops every thread to scan their stacks, can crash
# ("Tracer caught signal 11") while a GL driver's worker threads are being
# torn down; the tests have then passed and nothing was checked. Any other
# failure, a reported leak included, is returned as it is.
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
