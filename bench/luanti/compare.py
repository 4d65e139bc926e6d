#!/usr/bin/env python3
"""voxelwater inside Luanti against Luanti's own liquids, the same scenes in one run.

Each scene runs twice on a fresh world, with the mod (the area's water on
voxelwater) and without it (the game's liquid transform), and the table
compares the time to settle, the server's worst step and 99th percentile, the
water before and after, the work rate and, with the mod, the time it spends
reading and writing nodes.

    bench/luanti/compare.py [--build build/release] [--workers N] [--scenes release64,release128,drain128]
"""
import argparse
import re
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "integrations" / "luanti" / "tests"))
import luanti_server  # noqa: E402

SCENES = {
    "release64": ("bench_release", 64, "0 0 7 7", "a 64 x 64 x 16 cube released"),
    "release128": ("bench_release", 128, "0 0 15 15", "a 128 x 128 x 16 cube released"),
    "drain128": ("bench_drain", 128, "0 0 7 7", "a 128 x 128 pool, 4 deep, drained"),
}


def run(build, scene, size, area, with_mod, workers):
    with tempfile.TemporaryDirectory(prefix="voxelwater-luanti-bench-") as folder:
        world = luanti_server.World(folder, with_mod=with_mod, mod_folder=build / "luanti" / "voxelwater",
                                    library=str(build / "bin" / "libvoxelwater-world.so"))
        report, log = world.run({
            "voxelwater_scenes.scene": scene,
            "voxelwater_scenes.size": size,
            "voxelwater.area": area,
            "voxelwater.base_y": 0,
            "voxelwater.workers": workers,
            "voxelwater.steps_per_second": 1000,
            "voxelwater.step_share": 0.5,
            # The game's own liquids work this many nodes a server step at most.
            "liquid_loop_max": 100000,
            # Its profiler's report each second holds the liquid transform's time.
            "profiler_print_interval": 1,
            "debug_log_level": "info",
        }, timeout=900)
        if "error" in report:
            raise SystemExit(f"{scene}: {report['error']}")
        report["liquid_seconds"] = liquid_seconds(log)
        return report


def liquid_seconds(log):
    """The time the profiler saw in the game's liquid transform: calls x average ms, summed."""
    entries = re.findall(r"Server: liquid transform \[ms\][ .]*?(\d+)x\s+([0-9.]+)", log)
    return sum(int(calls) * float(average) for calls, average in entries) / 1000


def rate(report):
    if report["mod"]:
        seconds = report["step_seconds"]
        return f"{report['active_voxels'] / seconds / 1e6:.1f} M active voxels/s of stepping" if seconds else "-"
    seconds = report["liquid_seconds"]
    changes = report["liquid_changes"]
    if seconds < 0.005:
        return f"{changes:.0f} changed nodes in under 5 ms of liquid time"
    return f"{changes / seconds / 1e3:.0f} k changed nodes/s of liquid time ({changes:.0f} in {seconds * 1000:.0f} ms)"


def row(name, report):
    engine = "voxelwater" if report["mod"] else "Luanti"
    settled = f"{report['settle_seconds']:.1f} s" + ("" if report["settled"] else " (not settled)")
    mod_time = "-"
    if report["mod"]:
        mod_time = (f"step {report['step_seconds']:.2f} s, read {report['read_seconds']:.2f} s, "
                    f"write {report['write_seconds']:.2f} s ({report['nodes_written']:.0f} nodes), {report['steps']:.0f} steps")
    return (f"| {name} | {engine} | {settled} | {report['worst_step'] * 1000:.0f} ms | {report['p99_step'] * 1000:.0f} ms "
            f"| {report['water_before']:.1f} | {report['water_after']:.1f} | {rate(report)} | {mod_time} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    parser.add_argument("--build", default=str(ROOT / "build" / "release"))
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--scenes", default=",".join(SCENES))
    args = parser.parse_args()
    build = Path(args.build).resolve()
    print(f"workers: {args.workers}; server step: Luanti's default; water in full voxels")
    print("| scene | liquids | time to settle | worst server step | p99 server step | water before | water after "
          "| work rate | the mod's time |")
    print("|---|---|---|---|---|---|---|---|---|")
    for key in args.scenes.split(","):
        scene, size, area, name = SCENES[key]
        for with_mod in (True, False):
            print(row(name, run(build, scene, size, area, with_mod, args.workers)), flush=True)


if __name__ == "__main__":
    main()
