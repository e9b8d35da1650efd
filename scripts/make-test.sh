#!/usr/bin/env bash
# make test: installs what is missing, configures the sanitizer tree and the
# optimised one, then builds the sanitizer tree and runs every test while the
# optimised build for the package, the packaging and the smoke runs go on
# beside them (their lines marked "[package]"). Ends, also on a failure, with
# the table of what each phase took (scripts/phase-table.sh; the log is
# build/phases.tsv).
#   JOBS=<n> TEST_JOBS=<n> FUZZ_SECONDS=<s> scripts/make-test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
test_jobs=${TEST_JOBS:-$jobs}
log=$PWD/build/phases.tsv
mkdir -p build
: >"$log"
export ZELORA_PHASE_LOG=$log
trap 'echo; echo "== phases (JOBS=$jobs, ctest -j $test_jobs, $(nproc) cores)"; bash scripts/phase-table.sh "$log"' EXIT

phase() { bash scripts/phase.sh "$log" "$@"; }
make="make --no-print-directory JOBS=$jobs FUZZ_SECONDS=${FUZZ_SECONDS:-20}"

# Started in the background, the package side and the making of the roots
# would ignore an interrupt (so does every background job of a script): an
# interrupt or a TERM ends all of this run, and the smoke runs, which take
# a TERM to mean "end and clean up", leave nothing behind.
trap 'trap "" INT TERM; kill -TERM 0 2>/dev/null; wait; exit 130' INT TERM

phase install $make deps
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
phase configure $make -o deps configure-test configure-release
# The optimised build yields the processors (nice) to the sanitizer build
# and then to the tests, which wait for their simulated peers much of the
# time: it takes what they leave, from the start, so that on many processors
# the package and its smoke runs are not left to run alone at the end. They
# start as soon as it is done.
package_side() {
  phase "optimised build for the package" nice -n 10 $make -o deps -o configure-release build-package &&
    phase package bash scripts/package.sh build/release &&
    phase smoke bash scripts/smoke-package.sh build/release
}
(
  set +e
  package_side 2>&1 | sed -u 's/^/[package] /'
  exit "${PIPESTATUS[0]}"
) &
package_pid=$!
# A failed build still waits for the package side, so that the table below
# has all of it and nothing is left running.
if ! phase "sanitizer build" $make -o deps -o configure-test build-test; then
  wait "$package_pid" || true
  wait "$roots_pid" || true
  echo "make test: the sanitizer build failed"
  exit 1
fi
set +e
phase ctest bash scripts/run-tests.sh build/test "$test_jobs"
tests=$?
wait "$package_pid"
package=$?
# A root that could not be made fails its smoke run, which says why.
wait "$roots_pid" || echo "make test: making the clean Debian roots failed (see the [roots] lines)"
set -e
[[ $tests -eq 0 ]] || echo "make test: a test failed (status $tests)"
[[ $package -eq 0 ]] || echo "make test: the package or a smoke run failed (status $package)"
[[ $tests -eq 0 && $package -eq 0 ]]
