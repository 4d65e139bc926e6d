#!/usr/bin/env bash
# Instructions each job executes over a simulator run on one worker, counted by
# callgrind: repeatable on a busy machine, where wall times are not.
# Usage: bench/count_instructions.sh [BUILD_DIR] [SCENARIO] [STEPS] [BUILD]
# e.g.   bench/count_instructions.sh build/release flood 130 wide
set -euo pipefail
build_dir=${1:-build/release}
scenario=${2:-flood}
steps=${3:-130}
processor_build=${4:-wide}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.out" \
  "$build_dir/bin/voxelwater" run "$scenario" --steps "$steps" --threads 1 --quiet --json \
  --build "$processor_build" >"$out/summary.json" 2>"$out/valgrind.log"

python3 - "$out/summary.json" <<PY
import json, subprocess, sys
summary = json.load(open(sys.argv[1]))
listing = subprocess.run(["callgrind_annotate", "--inclusive=yes", "$out/callgrind.out"],
                         capture_output=True, text=True, check=True).stdout
jobs = ["CollectChunks", "CalcFlows", "ApplyFlows", "UpdateChunks"]
counts = {job: 0 for job in jobs}
# A job's body is the library's Run<Job>, called from its exported entry; a
# function may be listed more than once (with and without its file), so the
# largest figure is its own.
for line in listing.splitlines():
    for job in jobs:
        if f"::Run{job}(" in line and "=>" not in line:
            counts[job] = max(counts[job], int(line.split()[0].replace(",", "")))
voxels = summary["active_voxels_visited"]
print(f"{summary['scenario']}, {summary['steps']} steps, {summary['build']} build, digest {summary['digest']}")
print(f"active voxels visited: {voxels}")
for job in jobs:
    n = counts[job]
    print(f"{job:18} {n / 1e6:10.1f} M instructions  {n / max(voxels, 1):7.1f} per active voxel")
total = sum(counts.values())
print(f"{'four jobs':18} {total / 1e6:10.1f} M instructions  {total / max(voxels, 1):7.1f} per active voxel")
PY
