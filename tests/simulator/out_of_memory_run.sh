#!/usr/bin/env bash
# The simulator under lowered address-space limits, from the engine's start (its
# workers' stacks) to the world's build: each run ends with a message and exit 1
# (or 4 for a step that failed), never an abort. Usage: out_of_memory_run.sh PROGRAM OUT_DIR
set -uo pipefail
program=$1 out=$2
for limit in 35000 40000 45000 60000; do
  output=$(ulimit -v "$limit"; "$program" run flood --steps 3 --quiet --threads 2 --out "$out" 2>&1)
  code=$?
  echo "limit ${limit} KiB: exit $code: $(tail -1 <<<"$output")"
  case $code in
    0) ;;
    1) grep -qE "voxelwater: (out of memory: Allocation of|cannot start the engine|the scenario's world needs about)" \
         <<<"$output" || { echo "FAIL: exit 1 without a message of running out" >&2; exit 1; } ;;
    4) grep -q 'System.OutOfMemoryException' <<<"$output" || { echo "FAIL: a step failed otherwise" >&2; exit 1; } ;;
    *) echo "FAIL: the run ended with exit $code" >&2; exit 1 ;;
  esac
done
