#!/usr/bin/env bash
# make test: installs what is missing, configures the sanitizer tree and the
# optimised one, then builds the sanitizer tree and runs every test while the
# optimised build for the package, the packaging and the smoke runs go on
# beside them (their lines marked "[package]"). Ends, also on a failure, with
# the table of what each phase took (scripts/phase-table.sh; the log is
# build/phases.tsv).
#   JOBS=<n> TEST_JOBS=<n> FUZZ_SECONDS=<s> scripts/make-test.sh
# An INT, TERM or HUP to this script (make passes a TERM on to it, and a
# Ctrl-C reaches it with make) ends the whole run, and nothing outside it:
# past the install the run has a process group of its own, which this script
# ends and waits for. Exits 130, 143 or 129 then.
set -euo pipefail
# A script's `command &` starts the command with SIGINT ignored, and bash
# cannot trap a signal it was started with ignored: take it back, a SIGINT
# sent here is meant to end the run.
if (($(awk '$1 == "SigIgn:" { print "0x" $2 }' /proc/$$/status) & 2)); then
  exec env --default-signal=INT bash "$0" "$@"
fi
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
test_jobs=${TEST_JOBS:-$jobs}
log=$PWD/build/phases.tsv
mkdir -p build
: >"$log"
export ZELORA_PHASE_LOG=$log
trap 'echo; echo "== phases (JOBS=$jobs, ctest -j $test_jobs, $(nproc) cores)"; bash scripts/phase-table.sh "$log"' EXIT

phase() { bash scripts/phase.sh "$log" "$@"; }
make=(make --no-print-directory "JOBS=$jobs" "FUZZ_SECONDS=${FUZZ_SECONDS:-20}")

# In the caller's process group, where sudo can ask for a password on the
# terminal. A Ctrl-C reaches it; a TERM waits for it (the trap runs once it
# has ended), since an apt-get cut off part way leaves dpkg to mend.
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
phase install "${make[@]}" deps

# A trap runs only once the foreground command has ended: a phase that takes
# long runs in the background, and the wait for it ends at once on a signal.
in_background() {
  "$@" &
  wait "$!"
}

# shellcheck disable=SC2317  # called from the run's traps
run_ended() {
  trap '' INT TERM HUP
  kill -TERM 0 2>/dev/null
  wait
  exit "$1"
}

# Everything after the install: the process group it runs in holds all of
# the run and nothing else.
the_run() {
  # Started in the background, the package side and the making of the roots
  # ignore an interrupt (so does every background job of a script): an
  # interrupt or a TERM ends all of the group, and the smoke runs, which take
  # a TERM to mean "end and clean up", leave nothing behind.
  trap 'run_ended 130' INT
  trap 'run_ended 143' TERM
  trap 'run_ended 129' HUP
  # The clean Debian roots the smoke runs start the package in are made, on a
  # machine that has none yet, while the trees build; a smoke run that comes
  # to one before it is ready waits for its lock, and one that finds it ready
  # makes nothing.
  (
    set +e
    phase "clean Debian roots" bash -c 'bash scripts/smoke-desktops.sh --prepare-roots &&
                                        bash scripts/smoke-input-method.sh --prepare-roots' 2>&1 |
      sed -u 's/^/[roots] /'
    exit "${PIPESTATUS[0]}"
  ) &
  roots_pid=$!
  in_background phase configure "${make[@]}" -o deps configure-test configure-release
  # The optimised build yields the processors (nice) to the sanitizer build
  # and then to the tests, which wait for their simulated peers much of the
  # time: it takes what they leave, from the start, so that on many processors
  # the package and its smoke runs are not left to run alone at the end. They
  # start as soon as it is done.
  package_side() {
    phase "optimised build for the package" nice -n 10 "${make[@]}" -o deps -o configure-release build-package &&
      phase package bash scripts/package.sh build/release &&
      phase smoke bash scripts/smoke-package.sh build/release
  }
  (
    set +e
    package_side 2>&1 | sed -u 's/^/[package] /'
    exit "${PIPESTATUS[0]}"
  ) &
  package_pid=$!
  # A failed build still waits for the package side, so that the table has
  # all of it and nothing is left running.
  if ! in_background phase "sanitizer build" "${make[@]}" -o deps -o configure-test build-test; then
    wait "$package_pid" || true
    wait "$roots_pid" || true
    echo "make test: the sanitizer build failed"
    exit 1
  fi
  set +e
  in_background phase ctest bash scripts/run-tests.sh build/test "$test_jobs"
  tests=$?
  wait "$package_pid"
  package=$?
  # A root that could not be made fails its smoke run, which says why.
  wait "$roots_pid" || echo "make test: making the clean Debian roots failed (see the [roots] lines)"
  set -e
  [[ $tests -eq 0 ]] || echo "make test: a test failed (status $tests)"
  [[ $package -eq 0 ]] || echo "make test: the package or a smoke run failed (status $package)"
  [[ $tests -eq 0 && $package -eq 0 ]]
}

# Set before the run starts: a signal that comes before its pid is noted
# finds it as the last background job.
# shellcheck disable=SC2317  # called from the traps below
stop_the_run() {
  trap '' INT TERM HUP
  local pid=${run_pid:-$!}
  if [[ -n $pid ]]; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" || true
  fi
  exit "$1"
}
trap 'stop_the_run 130' INT
trap 'stop_the_run 143' TERM
trap 'stop_the_run 129' HUP
# Job control gives the background job a process group of its own (the
# shell within has none, so the run's own jobs stay in that group). Its input
# is not the terminal: a background group that reads it is stopped.
set -m
the_run </dev/null &
run_pid=$!
set +m
wait "$run_pid"
