#!/usr/bin/env bash
# The large worlds' benchmarks: the step, its two parallel jobs and the host's
# work on 32 x 32 and 64 x 64 chunks of flood and on 64 x 64 chunks with a river
# and a lake (a few percent active), on 1, 2, 4, 8 and every worker; idle worlds
# of 16 to 4096 chunks; memory per chunk. Prints a table of the fastest
# repetitions and draws the scaling curve, speedup against workers, as a PNG.
# Installs Debian's python3-matplotlib for the picture when it is missing.
# Usage: bench/large_worlds.sh [BUILD_DIR] [PICTURE] [REPETITIONS]
# e.g.   bench/large_worlds.sh build/release docs/large-world-scaling.png 2
set -euo pipefail
build_dir=${1:-build/release}
picture=${2:-large-world-scaling.png}
repetitions=${3:-2}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

if ! /usr/bin/python3 -c 'import matplotlib' 2>/dev/null; then
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends python3-matplotlib
fi

"$build_dir/bin/voxelwater_bench" \
  --benchmark_filter='^(Step|CalcFlows|ApplyFlows|HostWork)/(flood32|flood64|river64)/workers:[0-9]+/wide|^Step/idle(16|1024|4096)/workers:[0-9]+/wide|^Memory/(flood16|flood32|flood64|river64|idle4096)' \
  --benchmark_min_time=0.1 --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=false \
  --benchmark_format=json --benchmark_out="$out/runs.json" --benchmark_out_format=json >/dev/null

/usr/bin/python3 - "$out/runs.json" "$picture" <<'PY'
import json, re, sys
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt

runs = [r for r in json.load(open(sys.argv[1]))["benchmarks"] if r.get("run_type") == "iteration"]
unit = {"ms": 1.0, "us": 1e-3, "ns": 1e-6}

# The fastest repetition of each: other work on the machine only ever adds time.
fastest = {}
for run in runs:
    name = re.sub(r"/(iterations:\d+/)?manual_time$", "", run["run_name"])
    ms = run["real_time"] * unit[run["time_unit"]]
    if name not in fastest or ms < fastest[name][0]:
        fastest[name] = (ms, run)

worlds = ["flood32", "flood64", "river64"]
parts = ["Step", "CalcFlows", "ApplyFlows", "HostWork"]
workers = sorted({int(m.group(1)) for n in fastest for m in [re.search(r"/workers:(\d+)/", n)] if m})

def ms(part, world, count):
    found = fastest.get(f"{part}/{world}/workers:{count}/wide")
    return found[0] if found else None

print("| world | chunks simulated / loaded | part | " + " | ".join(f"{w} workers, ms" for w in workers) +
      f" | speedup on {workers[-1]} |")
print("|---|---|---|" + "---|" * (len(workers) + 1))
for world in worlds:
    step = fastest.get(f"Step/{world}/workers:1/wide")
    if step is None:
        continue
    chunks = f"{step[1]['chunks']:.0f} / {step[1]['loaded_chunks']:.0f}"
    for part in parts:
        times = [ms(part, world, w) for w in workers]
        cells = ["" if t is None else f"{t:.3f}" for t in times]
        speedup = f"{times[0] / times[-1]:.2f}" if times[0] and times[-1] else ""
        print(f"| {world} | {chunks} | {part} | " + " | ".join(cells) + f" | {speedup} |")
    shares = [ms("HostWork", world, w) / ms("Step", world, w) for w in workers if ms("Step", world, w)]
    print(f"| {world} | | HostWork's share of the step | " + " | ".join(f"{100 * s:.1f} %" for s in shares) + " | |")
print()
for name, (t, run) in sorted(fastest.items()):
    if name.startswith("Step/idle"):
        extra = f", {run['idle_chunk_ns']:.3f} ns per idle chunk beyond idle16's" if "idle_chunk_ns" in run else ""
        print(f"{name}: {1e3 * t:.1f} us a step, {run['loaded_chunks']:.0f} chunks loaded{extra}")
    if name.startswith("Memory/"):
        print(f"{name}: {run['bytes/chunk'] / 1e3:.2f} kB per chunk (flows {run['flows_bytes/chunk'] / 1e3:.2f}, "
              f"buffers {run['buffer_bytes/chunk'] / 1e3:.2f}, mass sections {run['mass_sections/chunk']:.2f})")

figure, axes = plt.subplots(1, len(worlds), figsize=(4.2 * len(worlds), 4), sharey=True)
for axis, world in zip(axes, worlds):
    axis.plot(workers, workers, color="lightgray", linestyle="--", label="ideal")
    for part in parts:
        times = [ms(part, world, w) for w in workers]
        if None in times:
            continue
        axis.plot(workers, [times[0] / t for t in times], marker="o", label=part)
    axis.set_title(world)
    axis.set_xlabel("workers")
    axis.set_xticks(workers)
    axis.grid(alpha=0.3)
axes[0].set_ylabel("speedup over 1 worker (fastest repetition)")
axes[0].legend()
figure.tight_layout()
figure.savefig(sys.argv[2], dpi=100)
print(f"\nscaling curve: {sys.argv[2]}")
PY
