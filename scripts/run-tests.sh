#!/usr/bin/env bash
# Runs every test of a sanitizer build; GUI tests get an offscreen platform.
set -euo pipefail
dir=$1
jobs=${2:-$(nproc)}
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600
