#!/usr/bin/env bash
# scripts/phase-table.sh <log>: the phases scripts/phase.sh logged, in the
# order they started, each indented under the phase it ran in, with its wall
# time and CPU-seconds. "whole run" is the wall time from the first start to
# the last end and the CPU-seconds of the outermost phases.
set -euo pipefail
log=$1
[[ -s $log ]] || exit 0
sort -n "$log" | awk -F'\t' '
  BEGIN { printf "%-50s %8s %8s\n", "phase", "wall s", "CPU s" }
  { if (NR == 1 || $1 < first) first = $1
    if ($1 + $4 > last) last = $1 + $4
    if ($2 == 0) cpu += $5
    printf "%-50s %8.1f %8.1f%s\n", sprintf("%*s%s", 2 * $2, "", $3), $4, $5, $6 == 0 ? "" : "  FAILED (" $6 ")" }
  END { printf "%-50s %8.1f %8.1f\n", "whole run", last - first, cpu }'
