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

phase install $make deps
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
  echo "make test: the sanitizer build failed"
  exit 1
fi
set +e
phase ctest bash scripts/run-tests.sh build/test "$test_jobs"
tests=$?
wait "$package_pid"
package=$?
set -e
[[ $tests -eq 0 ]] || echo "make test: a test failed (status $tests)"
[[ $package -eq 0 ]] || echo "make test: the package or a smoke run failed (status $package)"
[[ $tests -eq 0 && $package -eq 0 ]]
