#!/usr/bin/env bash
# scripts/phase-table.sh <log>: the phases scripts/phase.sh logged, in the
# order they started, each indented under the phase it ran in, with its wall
# time and CPU-seconds. A phase that never ended (an interrupt ended it) is
# marked so, with its wall time up to now and no CPU-seconds. "whole run" is
# the wall time from the first start to the last end and the CPU-seconds of
# the outermost phases that ended.
set -euo pipefail
log=$1
[[ -s $log ]] || exit 0
# A phase's start line and its end line share their start and name.
sort -n "$log" | awk -F'\t' -v now="$(date +%s.%N)" '
  { key = $1 FS $3
    if (!(key in depth)) { order[++n] = key; start[key] = $1; depth[key] = $2; name[key] = $3 }
    if ($6 != "-") { ended[key] = 1; wall[key] = $4; cpu[key] = $5; status[key] = $6 } }
  END {
    printf "%-50s %8s %8s\n", "phase", "wall s", "CPU s"
    for (i = 1; i <= n; i++) {
      k = order[i]
      if (i == 1 || start[k] < first) first = start[k]
      label = sprintf("%*s%s", 2 * depth[k], "", name[k])
      if (k in ended) {
        end = start[k] + wall[k]
        if (depth[k] == 0) total += cpu[k]
        printf "%-50s %8.1f %8.1f%s\n", label, wall[k], cpu[k], status[k] == 0 ? "" : "  FAILED (" status[k] ")"
      } else {
        end = now
        printf "%-50s %8.1f %8s  INTERRUPTED\n", label, now - start[k], "-"
      }
      if (end > last) last = end
    }
    printf "%-50s %8.1f %8.1f\n", "whole run", last - first, total
  }'
