#!/usr/bin/env bash
# scripts/phase.sh <log> <name> <command...>
# Runs the command and adds a line to the log: when it started, how deep it
# is inside other phases, its name, how long it took, the CPU-seconds it and
# every process it waited for used, and its exit status. Exits with the
# command's status. scripts/phase-table.sh prints the log. A line with "-"
# for the last three, written as the command starts, keeps the phase in the
# log when an interrupt ends it and this script before the end.
set -uo pipefail
log=$1
name=$2
shift 2
depth=${ZELORA_PHASE_DEPTH:-0}
start=$(date +%s.%N)
printf '%s\t%d\t%s\t-\t-\t-\n' "$start" "$depth" "$name" >>"$log"
ZELORA_PHASE_DEPTH=$((depth + 1)) "$@"
status=$?
end=$(date +%s.%N)
# Fields 16 and 17 of this shell's stat: the user and system clock ticks of
# the children it has waited for, that is of the command and everything
# under it. Field 2 is "(bash)", which holds no space.
read -r -a stat </proc/$$/stat
awk -v start="$start" -v end="$end" -v depth="$depth" -v name="$name" -v status="$status" \
    -v ticks="$((stat[15] + stat[16]))" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%s\t%d\t%s\t%.1f\t%.1f\t%d\n", start, depth, name, end - start, ticks / hz, status }' >>"$log"
exit "$status"
