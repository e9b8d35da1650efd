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
# ends and waits for. Exits 130, 143 or 129 then. The run's group is ended
# with a TERM and a CONT (a stopped part ends too), then waited for until no
# process of it is left; what is still there 10 s after the TERM is killed.
# The run also ends so when this script is gone without a word (a CI that
# cancels a job kills the job's process group with SIGKILL, which does not
# reach the run's group).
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
# The run's phases are the top of its own log, also for a run started
# inside a phase of another (the interrupt test, in make test's ctest).
unset ZELORA_PHASE_DEPTH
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

# The processes of process group <pgid> that have not ended (a zombie or a
# dead one has), but this shell, into `left`. Fields 3 and 5 of a stat: state and group.
group_left() {
  local stat rest
  left=()
  for stat in /proc/[0-9]*/stat; do
    read -r rest 2>/dev/null <"$stat" || continue
    rest=${rest##*) }
    [[ $rest =~ ^([A-Za-z])\ [0-9]+\ ([0-9]+)\  && ${BASH_REMATCH[1]} != [ZXx] &&
       ${BASH_REMATCH[2]} == "$1" && ${stat:6:-5} != "$BASHPID" ]] && left+=("${stat:6:-5}")
  done
  return 0
}

# Run in the run's group leader: ends every other process of the group, as
# the header says. A part's TERM clean-up goes on after its parent has gone,
# so waiting for the leader's children is not enough.
# shellcheck disable=SC2317  # called from the run's traps
run_ended() {
  trap '' INT TERM HUP
  local end=$((SECONDS + 10))
  kill -TERM 0 2>/dev/null
  kill -CONT 0 2>/dev/null
  # This shell leads the group: its pid is the group's.
  while group_left "$BASHPID" && ((${#left[@]} > 0)); do
    if ((SECONDS >= end)); then
      # One of them may have gone since the look: under set -e the failed
      # kill would end this shell before the rest are gone.
      kill -KILL "${left[@]}" 2>/dev/null || true
    fi
    sleep 0.1
  done
  watch_pid=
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
  # The end of file of the caller's pipe: this script is gone.
  local leader=$BASHPID
  {
    read -r -u "$caller_r" _ || true
    kill -TERM "$leader"
  } &
  watch_pid=$!
  trap '[[ -z $watch_pid ]] || kill "$watch_pid" 2>/dev/null' EXIT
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
    # A wait returns at once, the run still going, while a second trapped
    # signal is pending: a Ctrl-C's INT and make's TERM can both have come
    # before this trap runs, and the second is never run. Again, and a look
    # each 0.1 s, until the run has ended.
    until wait "$pid"; ! kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
  fi
  exit "$1"
}
trap 'stop_the_run 130' INT
trap 'stop_the_run 143' TERM
trap 'stop_the_run 129' HUP
# On a terminal the run's output, and this script's from here on, goes
# through a reader in this script's process group, the terminal's
# foreground one: a background group that writes to a terminal set to
# `stty tostop` is stopped there. The readers ignore the signals that end
# the run, so that its last lines come through; they end with the pipe.
readers=()
if [[ -t 1 ]]; then
  exec 1> >(trap '' INT TERM HUP; exec cat)
  readers+=("$!")
fi
if [[ -t 2 ]]; then
  exec 2> >(trap '' INT TERM HUP; exec cat >&2)
  readers+=("$!")
fi
# The table goes through the readers too, and is out once they have ended:
# bounded, since a process that slipped out of the run's group may keep the
# pipe open.
# shellcheck disable=SC2317  # called from the EXIT trap
end_readers() {
  ((${#readers[@]} > 0)) || return 0
  exec >&- 2>&-
  local pid stat end=$((SECONDS + 10))
  for pid in "${readers[@]}"; do
    while read -r stat 2>/dev/null <"/proc/$pid/stat" && [[ ${stat##*) } != Z* ]] &&
          ((SECONDS < end)); do
      sleep 0.1
    done
  done
}
trap 'echo; echo "== phases (JOBS=$jobs, ctest -j $test_jobs, $(nproc) cores)"; bash scripts/phase-table.sh "$log"; end_readers' EXIT
# The caller's pipe: its write end is this script's alone (the run and the
# readers do not inherit it), so the run reads an end of file once this
# script is gone, however it went.
caller_pipe=$(mktemp -d)
mkfifo "$caller_pipe/p"
exec {rw}<>"$caller_pipe/p"
# shellcheck disable=SC2094  # a pipe: one end each
exec {caller_w}>"$caller_pipe/p" {caller_r}<"$caller_pipe/p"
exec {rw}<&-
rm -r "$caller_pipe"
# Job control gives the background job a process group of its own (the
# shell within has none, so the run's own jobs stay in that group). Its input
# is not the terminal: a background group that reads it is stopped.
set -m
the_run </dev/null {caller_w}>&- &
run_pid=$!
set +m
exec {caller_r}<&-
wait "$run_pid"
