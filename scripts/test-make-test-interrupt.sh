#!/usr/bin/env bash
# An interrupted `make test` ends all of its run and nothing else. The real
# .ci/run, Makefile and scripts/make-test.sh (with the phase scripts) run in
# a copy of the tree whose heavy steps are stand-ins: a `make` first on PATH
# hands `make test` to the real make and turns the builds make-test.sh asks
# for into long sleeps, and the test, package, smoke and roots scripts are
# sleeps or no-ops. A caller runs .ci/run in the background of its own
# process group, beside a process of its own, as a CI script would; each
# case sends one signal and checks that the caller and its process live on,
# that no process of the run is left once .ci/run has returned, that the run
# failed, and that its phase table shows the phases that ran, the one that
# was cut off marked. Cases where a part ignores a TERM, cleans up slowly
# after one or is stopped check that .ci/run returns only once all of the
# run has gone, the TERM-deaf part killed and the others' clean-up done. A SIGKILL to the caller's
# whole group (as a CI cancels a job) must end all of the run all the same.
# A zombie left in the run's group by a parent outside it must not hold the
# end. Last, on a pseudo-terminal set to `stty tostop`, a run whose stand-ins
# print a line and end must complete with its phase table out, also when a
# process that slipped out of the run's group holds the readers' pipe open.
#   scripts/test-make-test-interrupt.sh <source dir>
set -euo pipefail
src=$(readlink -f "$1")
real_make=$(command -v make)
work=$(mktemp -d)
stub_bin=$work/bin
mkdir -p "$stub_bin"

# Processes whose working folder is in <dir>: the run's, since .ci/run
# starts in the tree, and nothing else's.
# One find reads every link: a readlink for each process would take seconds
# beside a test that runs thousands.
in_tree() {
  find /proc -mindepth 2 -maxdepth 2 -name cwd -printf '%h\t%l\n' 2>/dev/null |
    awk -F '\t' -v dir="$1" '$1 ~ /^\/proc\/[0-9]+$/ && index($2, dir) == 1 { print substr($1, 7) }'
  return 0
}
# Processes that carry <dir>'s STUB_PIDS in their environment: everything a
# case started, the caller's own process and the ones that left the tree
# included.
carrying() {
  grep -lzxF -- "STUB_PIDS=$1/pids" /proc/[0-9]*/environ 2>/dev/null | cut -d / -f 3
  return 0
}
# Ends whatever a failed case left running. Looked up now, not taken from
# the pid files: a pid noted there may be another program's by now, once
# its process ended and was waited for (pids wrap within a test run).
sweep() {
  local pids
  pids=$({ in_tree "$1/tree"; carrying "$1"; } | sort -u)
  # shellcheck disable=SC2086
  [[ -z $pids ]] || kill -KILL $pids 2>/dev/null || true
}
cleanup() {
  local d
  for d in "$work"/case.*; do
    [[ -d $d ]] && sweep "$d"
  done
  rm -rf "$work"
}
trap cleanup EXIT
# As make test's own ctest phase leaves it for the tests it runs: the runs
# here must table their phases from the top all the same.
export ZELORA_PHASE_DEPTH=2
trap 'exit 130' INT
trap 'exit 143' TERM

# A stand-in that takes long: notes its pid and name, then sleeps. With
# STUB_QUICK=all it prints a line and ends at once; the ctest part with
# STUB_OUTSIDER set first leaves a process in a session of its own, outside
# the tree, that holds its output open.
cat >"$stub_bin/stub-sleep" <<'EOF'
#!/usr/bin/env bash
if [[ ${STUB_QUICK:-} == all ]]; then
  if [[ $1 == ctest && -n ${STUB_OUTSIDER:-} ]]; then
    (cd / && exec setsid sleep 600) 2>/dev/null &
  fi
  echo "$1 done"
  exit 0
fi
echo "$$ $1" >>"$STUB_PIDS"
exec sleep 600
EOF
# The making of the roots as a part that ignores a TERM (STUB_ROOTS=deaf),
# that takes 3 s to clean up after one (slow), that is stopped and cleans up
# after one once it goes on (stopped), or that leaves a zombie in the run's
# group (zombie), or else as stub-sleep. The zombie's parent has slipped out
# of the run's group and out of the tree and never waits for it: a zombie
# of the run's group until the test ends its parent.
cat >"$stub_bin/stub-roots" <<'EOF'
#!/usr/bin/env bash
case ${STUB_ROOTS:-} in
  zombie)
    python3 - "$STUB_PIDS" </dev/null >/dev/null 2>&1 <<'PY' &
import os, sys, time
pids = sys.argv[1]
child = os.fork()
if child == 0:
    os._exit(0)
os.setpgid(0, 0)
os.chdir("/")
while True:
    with open(f"/proc/{child}/stat") as f:
        if f.read().rpartition(") ")[2].startswith("Z"):
            break
    time.sleep(0.05)
with open(pids, "a") as f:
    f.write(f"{child} zombie\n")
time.sleep(600)
PY
    until grep -q ' zombie$' "$STUB_PIDS"; do sleep 0.1; done
    exec stub-sleep roots ;;
  deaf)
    trap '' TERM
    echo "$$ roots" >>"$STUB_PIDS"
    exec sleep 600 ;;
  slow)
    trap 'sleep 3; echo "cleaned up" >>"$STUB_PIDS"; exit 143' TERM
    echo "$$ roots" >>"$STUB_PIDS"
    sleep 600 &
    wait ;;
  stopped)
    trap 'echo "cleaned up" >>"$STUB_PIDS"; exit 143' TERM
    echo "$$ roots" >>"$STUB_PIDS"
    kill -STOP $$
    sleep 600 &
    wait ;;
  *) exec stub-sleep roots ;;
esac
EOF
# make: `make test` is the real one; the builds sleep (the one named in
# STUB_QUICK ends at once, so that the run goes on to the next phase); the
# install and the configuring do nothing.
cat >"$stub_bin/make" <<'EOF'
#!/usr/bin/env bash
for arg in "$@"; do
  case $arg in
    test)
      echo "$$ make" >>"$STUB_PIDS"
      exec "$REAL_MAKE" "$@" ;;
    build-test | build-package)
      [[ $arg == "${STUB_QUICK:-}" || ${STUB_QUICK:-} == all ]] && { echo "made $arg"; exit 0; }
      exec stub-sleep "$arg" ;;
  esac
done
exit 0
EOF
chmod +x "$stub_bin/stub-sleep" "$stub_bin/stub-roots" "$stub_bin/make"

# A script that runs CI in the background of its own process group and
# keeps a process of its own beside it. It takes a SIGINT (as the shell of
# a terminal does) and not a TERM: a TERM that reaches it ends it.
cat >"$work/caller.sh" <<'EOF'
#!/usr/bin/env bash
dir=$1
trap 'echo INT >>"$dir/caller-signals"' INT
sleep 600 &
echo "$!" >"$dir/bystander.pid"
bash "$dir/tree/.ci/run" >"$dir/run.log" 2>&1 &
ci=$!
echo "$ci" >"$dir/ci.pid"
# wait returns early when a trap ran: again until the run has gone.
while :; do
  wait "$ci"
  status=$?
  kill -0 "$ci" 2>/dev/null || break
done
echo "$status" >"$dir/status"
EOF

# tree <dir>: the copy of the tree, with the stand-in scripts.
tree() {
  local t=$1/tree
  mkdir -p "$t/.ci" "$t/scripts"
  cp "$src/.ci/run" "$t/.ci/run"
  cp "$src/Makefile" "$t/Makefile"
  cp "$src/scripts/make-test.sh" "$src/scripts/phase.sh" "$src/scripts/phase-table.sh" "$t/scripts/"
  printf '#!/usr/bin/env bash\nexec stub-roots\n' >"$t/scripts/smoke-desktops.sh"
  printf '#!/usr/bin/env bash\nexec stub-sleep %s\n' ctest >"$t/scripts/run-tests.sh"
  printf '#!/usr/bin/env bash\nexec stub-sleep %s\n' package >"$t/scripts/package.sh"
  printf '#!/usr/bin/env bash\nexec stub-sleep %s\n' smoke >"$t/scripts/smoke-package.sh"
  printf '#!/usr/bin/env bash\nexit 0\n' >"$t/scripts/smoke-input-method.sh"
  printf '#!/usr/bin/env bash\nexit 0\n' >"$t/scripts/install-deps.sh"
}

# make_test_pids <make pid>: the pids of `bash scripts/make-test.sh` under
# make, nearest first: the script make started, then its run.
make_test_pids() {
  local todo=("$1") p kids
  while ((${#todo[@]} > 0)); do
    p=${todo[0]}
    todo=("${todo[@]:1}")
    [[ $(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null) == "bash scripts/make-test.sh " ]] && echo "$p"
    read -r -a kids <<<"$(cat /proc/"$p"/task/*/children 2>/dev/null)"
    todo+=("${kids[@]}")
  done
  return 0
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

failures=0
fail() {
  echo "make-test interrupt: FAIL  $1: $2"
  [[ -s $dir/run.log ]] && sed 's/^/  | /' "$dir/run.log"
  failures=$((failures + 1))
}

# started <long phase>: every stand-in of the run is asleep, and make-test.sh
# and its run have started.
started() {
  local name
  # The caller notes .ci/run's pid after starting it: on a loaded machine the
  # run may be well on its way by then.
  [[ -s $dir/ci.pid ]] || return 1
  for name in make roots build-package "$1"; do
    grep -q " $name\$" "$dir/pids" 2>/dev/null || return 1
  done
  [[ $(make_test_pids "$(awk '$2 == "make" { print $1 }' "$dir/pids")" | wc -l) -ge 2 ]]
}
# The caller has written the run's status, or has itself been ended (a
# zombie until this shell waits for it).
caller_done() {
  local state
  [[ -s $dir/status ]] && return 0
  state=$(cut -d ' ' -f 3 "/proc/$caller/stat" 2>/dev/null) || true
  [[ -z $state || $state == Z ]]
}
ended() { caller_done && [[ -z $(in_tree "$dir/tree") ]]; }
# Run's gone: after a SIGKILL to the caller's group, no process of the run.
run_gone() { [[ -z $(in_tree "$dir/tree") ]]; }

# table_lists <phase> <ended|cut>: the phase table in the run's output has
# a line for the phase, marked as cut off or not.
table_lists() {
  local line
  line=$(sed -n '/^== phases/,$p' "$dir/run.log" | grep -E "^$1 +[0-9]") || return 1
  if [[ $2 == cut ]]; then
    [[ $line == *INTERRUPTED ]]
  else
    [[ $line != *INTERRUPTED ]]
  fi
}

# case | signal | sent to | the phase that runs long | the roots' part
#   ci: .ci/run; make: make; script: the make-test.sh make started;
#   run: its run's process group leader; group: the caller's whole group, as
#   a terminal's Ctrl-C reaches the group in the foreground (and as a CI
#   that cancels a job sends its SIGKILL)
#   roots: -: sleeps; deaf: ignores a TERM; slow: cleans up for 3 s after
#   one; stopped: stopped, cleans up after a TERM once it goes on; zombie:
#   leaves a zombie in the run's group, which must not hold its end
i=0
while read -r signal target phase roots; do
  i=$((i + 1))
  name="$signal to $target during $phase"
  [[ $roots == - ]] || name+=" (roots $roots)"
  dir=$work/case.$i
  mkdir -p "$dir"
  tree "$dir"
  quick=
  [[ $phase == ctest ]] && quick=build-test
  PATH=$stub_bin:$PATH STUB_PIDS=$dir/pids STUB_QUICK=$quick STUB_ROOTS=$roots REAL_MAKE=$real_make \
    setsid bash "$work/caller.sh" "$dir" </dev/null >/dev/null 2>&1 &
  caller=$!
  if ! wait_for 60 started "$phase"; then
    fail "$name" "the run did not start"
    continue
  fi
  make_pid=$(awk '$2 == "make" { print $1 }' "$dir/pids")
  mapfile -t scripts < <(make_test_pids "$make_pid")
  # A job killed by a signal is reported on this script's standard error:
  # the caller is meant to be killed here, and is not this shell's job then.
  [[ $signal == KILL ]] && disown "$caller"
  case $target in
    ci) kill -"$signal" "$(cat "$dir/ci.pid")" ;;
    make) kill -"$signal" "$make_pid" ;;
    script) kill -"$signal" "${scripts[0]}" ;;
    run) kill -"$signal" "${scripts[1]}" ;;
    group) kill -"$signal" -- "-$caller" ;;
  esac
  if [[ $signal == KILL ]]; then
    # The caller and its own process went with the group: only the run is
    # to be checked.
    if ! wait_for 120 run_gone; then
      fail "$name" "the run still running 120 s later: $(in_tree "$dir/tree" | tr '\n' ' ')"
    else
      echo "make-test interrupt: ok    $name (the run ended)"
    fi
    continue
  fi
  if ! wait_for 120 caller_done; then
    fail "$name" ".ci/run still running 120 s later: $(in_tree "$dir/tree" | tr '\n' ' ')"
    continue
  fi
  # Looked at as soon as .ci/run has returned: a part still ending then is
  # a fault, however soon it would have gone.
  left=$(in_tree "$dir/tree" | tr '\n' ' ')
  if [[ -n $left ]]; then
    fail "$name" ".ci/run returned while the run still ran: $left"
    wait_for 120 ended || true
    continue
  fi
  cut_off="sanitizer build"
  ran=(install configure "clean Debian roots" "optimised build for the package")
  if [[ $phase == ctest ]]; then
    cut_off=ctest
    ran+=("sanitizer build")
  fi
  missing=
  for p in "${ran[@]}"; do table_lists "$p" ended || table_lists "$p" cut || missing+="$p; "; done
  table_lists "$cut_off" cut || missing+="$cut_off (marked cut off); "
  caller_status=0
  wait "$caller" || caller_status=$?
  status=$(cat "$dir/status" 2>/dev/null) || status=none
  if ((caller_status != 0)); then
    fail "$name" "the caller was ended (status $caller_status)"
  elif ! kill -0 "$(cat "$dir/bystander.pid")" 2>/dev/null; then
    fail "$name" "the caller's own process was ended"
  elif [[ $status == 0 ]]; then
    fail "$name" ".ci/run exited 0"
  elif [[ -n $missing ]]; then
    fail "$name" "the phase table lacks: $missing"
  elif [[ $roots == slow || $roots == stopped ]] && ! grep -q '^cleaned up$' "$dir/pids"; then
    fail "$name" "the roots' part did not finish its clean-up"
  else
    echo "make-test interrupt: ok    $name (.ci/run exited $status)"
  fi
  # The caller's own process and the outsiders.
  sweep "$dir"
done <<'CASES'
TERM ci     build-test -
INT  ci     build-test -
HUP  ci     build-test -
TERM make   build-test -
TERM script build-test -
INT  script build-test -
TERM script ctest      -
TERM run    build-test -
INT  group  build-test -
INT  group  ctest      -
TERM ci     build-test deaf
TERM ci     build-test slow
TERM ci     build-test stopped
TERM ci     build-test zombie
INT  group  build-test slow
KILL group  build-test -
KILL group  ctest      slow
CASES

# On a pseudo-terminal (the session's controlling terminal, .ci/run in its
# foreground group) set to `stty tostop`, a run that prints must complete,
# its phase table out by the time .ci/run has returned. With a process that
# slipped out of the run's group and holds the readers' pipe open
# (STUB_OUTSIDER: the ctest part leaves one, outside the tree), make-test.sh
# must still end, once it has waited its bound for the readers with its own
# output closed (then the waited file is made).
for outsider in "" 1; do
  name="a run on a terminal set to tostop"
  dir=$work/case.tty$outsider
  [[ -z $outsider ]] || name+=", a process out of its group holding the readers' pipe"
  mkdir -p "$dir"
  tree "$dir"
  PATH=$stub_bin:$PATH STUB_PIDS=$dir/pids STUB_QUICK=all STUB_OUTSIDER=$outsider REAL_MAKE=$real_make \
    python3 - "$dir" <<'EOF' || true
import os, pty, select, sys, time
d = sys.argv[1]
pid, fd = pty.fork()
if pid == 0:
    os.execvp("bash", ["bash", "-c", 'stty tostop && exec bash "$0/tree/.ci/run"', d])

def children(p):
    try:
        with open(f"/proc/{p}/task/{p}/children") as f:
            return f.read().split()
    except OSError:
        return []

def cmdline(p):
    try:
        with open(f"/proc/{p}/cmdline", "rb") as f:
            return f.read().split(b"\0")[:-1]
    except OSError:
        return []

# make-test.sh (make's child) waiting for its readers: its output closed,
# a sleep of its own going.
def waiting_for_readers():
    try:
        with open(os.path.join(d, "pids")) as f:
            make = next(l.split()[0] for l in f if l.split()[1:] == ["make"])
    except (OSError, StopIteration):
        return False
    for script in children(make):
        if cmdline(script) == [b"bash", b"scripts/make-test.sh"] and \
                not os.path.exists(f"/proc/{script}/fd/1"):
            return any(cmdline(c)[:1] == [b"sleep"] for c in children(script))
    return False

out = b""
status = None
waited = False
closed = False
end = time.monotonic() + 120
while time.monotonic() < end and status is None:
    if not waited and waiting_for_readers():
        waited = True
        open(os.path.join(d, "waited"), "w").close()
    got, code = os.waitpid(pid, os.WNOHANG)
    if got:
        status = os.waitstatus_to_exitcode(code)
    # Once .ci/run has returned, what the terminal holds is all there is.
    while not closed and select.select([fd], [], [], 0 if status is not None else 0.05)[0]:
        try:
            data = os.read(fd, 4096)
        except OSError:
            data = b""
        if not data:
            closed = True
            break
        out += data
    if closed and status is None:
        time.sleep(0.05)
with open(os.path.join(d, "run.log"), "wb") as f:
    f.write(out)
if status is not None:
    with open(os.path.join(d, "status"), "w") as f:
        f.write(f"{status}\n")
EOF
  status=$(cat "$dir/status" 2>/dev/null) || status=none
  if [[ $status != 0 ]]; then
    fail "$name" ".ci/run did not complete (status $status)"
  elif ! grep -q '^whole run' "$dir/run.log"; then
    fail "$name" "no phase table by the time .ci/run returned"
  elif [[ -n $outsider && ! -e $dir/waited ]]; then
    fail "$name" "make-test.sh ended without waiting for its readers"
  else
    echo "make-test interrupt: ok    $name"
  fi
  sweep "$dir"
done
((failures == 0))
