#!/usr/bin/env bash
# How much this machine slows a job down when other cores are busy with the same
# kind of work, with nothing shared between them: one benchmark on one worker,
# alone, and as COPIES separate processes at once. The ratio printed last is
# about the most a parallel job on that many workers can expect as its
# efficiency (the copies each have a working set of their own, which costs
# them some cache that a job's workers would share).
# Usage: bench/machine_contention.sh [BUILD_DIR] [COPIES] [BENCHMARK]
# e.g.   bench/machine_contention.sh build/release 8 CalcFlows/flood16/workers:1/wide/
set -euo pipefail
build_dir=${1:-build/release}
copies=${2:-8}
benchmark=${3:-CalcFlows/flood16/workers:1/wide/}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

run() {
  "$build_dir/bin/voxelwater_bench" --benchmark_filter="^$benchmark" --benchmark_min_time=0.5 \
    --benchmark_format=json >"$1" 2>/dev/null
}

# Alone before and after, the faster counting: other tenants only ever slow it.
run "$out/alone-1.json"
for copy in $(seq "$copies"); do run "$out/together-$copy.json" & done
wait
run "$out/alone-2.json"

python3 - "$out" "$copies" <<'PY'
import glob, json, statistics, sys
out, copies = sys.argv[1], int(sys.argv[2])
def ms(path):
    runs = json.load(open(path))["benchmarks"]
    return runs[0]["real_time"] * {"ms": 1, "us": 1e-3, "ns": 1e-6}[runs[0]["time_unit"]]
alone = min(ms(p) for p in glob.glob(f"{out}/alone-*.json"))
together = statistics.median(ms(p) for p in glob.glob(f"{out}/together-*.json"))
print(f"alone: {alone:.3f} ms, {copies} at once: {together:.3f} ms (median)")
print(f"per-core speed with {copies} cores busy: {alone / together:.2f} of a lone core's")
PY
