"""The mod inside a headless Luanti server: a dam break, players' edits, a restart.

Each test starts the server on a world folder of its own with the mod and the
scene mod (voxelwater_scenes), which builds the scene, drives it and writes
what it saw; the assertions are on what the scene shows, never on how fast.
"""
import re
import tempfile
import unittest

import luanti_server

FULL = 19500

# The library's steps run as fast as the server step leaves room for; a short
# server step keeps the runs brief on two cores.
FAST = {
    "voxelwater.base_y": 0,
    "voxelwater.workers": 2,
    "voxelwater.steps_per_second": 1000,
    "voxelwater.step_share": 0.8,
    "dedicated_server_step": 0.05,
}


def run_scene(folder, scene, area, **settings):
    world = luanti_server.World(folder)
    report, log = world.run({**FAST, "voxelwater.area": area, "voxelwater_scenes.scene": scene, **settings})
    if "error" in report:
        raise AssertionError(f"scene {scene} failed: {report['error']}")
    return report, log


class LuantiScenes(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="voxelwater-luanti-")
        self.addCleanup(self.folder.cleanup)

    def test_dam_break(self):
        # 64 x 64 x 16 of water in the middle of 8 x 8 chunks: it spreads over all of them.
        report, _ = run_scene(self.folder.name, "dam_break", "0 0 7 7")
        water = 64 * 64 * 16 * FULL
        self.assertEqual(report["scene_water"], water)
        self.assertGreater(report["conservation_checks"], report["steps"])
        self.assertFalse(report.get("conservation_failures"), "the total changed in a step")
        self.assertEqual(report["final_mass"], water)
        self.assertEqual(report["contained_mismatches"], 0, "the ring held water that the nodes do not show")
        self.assertGreater(report["node_checks"], 10)
        self.assertEqual(report["node_mismatches"], 0, report.get("mismatch_examples"))
        self.assertTrue(report["settled"], f"still moving after {report['steps']} steps")
        # The cube stood in chunks 2..5; the water ran across their borders into every chunk.
        self.assertEqual(len(report["wet_chunks"]), 64)
        self.assertGreater(report["status"]["nodes_written"], 64 * 64 * 16)

    def test_edits(self):
        report, _ = run_scene(self.folder.name, "edits", "0 0 3 3")
        self.assertTrue(report["pool_settled"])
        self.assertEqual(report["trench_open"], 10, "the trench was not dug")
        self.assertTrue(report["trench_settled"])
        self.assertEqual(report["trench_wet"], 10, "water did not run into the dug trench")
        self.assertEqual(report["trench_drawn"], 10, "the trench's water is not drawn")

        placed = report["placed"]
        self.assertGreater(placed["displaced"], 0)
        self.assertEqual(placed["after"], placed["before"] - placed["displaced"])
        self.assertEqual(placed["after_steps"], placed["after"])
        self.assertEqual(placed["node_after_steps"], "default:stone")

        poured = report["poured"]
        self.assertEqual(poured["left"], "bucket:bucket_empty")
        self.assertEqual(poured["after"], poured["before"] + FULL)
        self.assertEqual(poured["after_steps"], poured["after"], "the bucket's water was counted more than once")
        taken = report["taken"]
        self.assertEqual(taken["filled"], "bucket:bucket_water")
        self.assertEqual(taken["after"], taken["before"] - FULL)

        self.assertFalse(report.get("conservation_failures"), "the total changed in a step")
        self.assertEqual(report["nodes_mismatches"], 0)
        self.assertGreater(report["outside_flowing"], 0, "the game's own water stopped running outside the area")

    def test_restart(self):
        stop, stop_log = run_scene(self.folder.name, "restart_stop", "0 0 3 3")
        self.assertGreater(stop["active_chunks_at_stop"], 0, "the water had stopped before the server did")
        resume, resume_log = run_scene(self.folder.name, "restart_resume", "0 0 3 3")
        saved = re.search(r"voxelwater: saved .*: digest ([0-9a-f]{16}), mass (\d+)", stop_log)
        loaded = re.search(r"voxelwater: loaded .*: digest ([0-9a-f]{16}), mass (\d+)", resume_log)
        self.assertIsNotNone(saved, "no save at shutdown")
        self.assertIsNotNone(loaded, "the saved world was not loaded")
        self.assertEqual(saved.group(1), stop["digest_at_stop"])
        self.assertEqual(loaded.group(1), saved.group(1))
        self.assertRegex(resume_log, r"voxelwater: drew the loaded water over the area: \d+ nodes set")
        self.assertEqual(resume["digest_at_load"], stop["digest_at_stop"])
        self.assertEqual(resume["mass_at_load"], stop["mass_at_stop"])
        self.assertEqual(resume["nodes_mismatches_at_load"], 0, resume.get("mismatch_examples_at_load"))
        self.assertGreater(resume["active_chunks_at_load"], 0, "the water did not go on moving")
        self.assertTrue(resume["settled"])
        self.assertFalse(resume.get("conservation_failures"))
        self.assertEqual(resume["final_mass"], stop["mass_at_stop"])
        self.assertEqual(resume["nodes_mismatches"], 0)


    def test_bad_starts(self):
        # Each start must stop with a message that names what is wrong, and leave
        # the saved water as it was.
        cases = [
            ("untrusted", {"secure.trusted_mods": ""}, None, "secure.trusted_mods"),
            ("bad area", {"voxelwater.area": "0 0 -1"}, None, "voxelwater.area = '0 0 -1'"),
            ("a word in the area", {"voxelwater.area": "0 x 0 1 1"}, None, "voxelwater.area = '0 x 0 1 1'"),
            ("too large", {"voxelwater.area": "0 0 63 63"}, None, "4096 chunks; at most 1024"),
            ("no library", {"voxelwater.library": "/nonexistent/libvoxelwater-world.so"}, None,
             "cannot load the C API library '/nonexistent/libvoxelwater-world.so'"),
            ("damaged file", {}, b"not a world file", "voxelwater_world_load_file failed"),
        ]
        for name, settings, saved, message in cases:
            with self.subTest(name), tempfile.TemporaryDirectory(prefix="voxelwater-luanti-") as folder:
                world = luanti_server.World(folder)
                if saved is not None:
                    (world.folder / "voxelwater.world").write_bytes(saved)
                completed, log = world.start({**FAST, "voxelwater.area": "0 0 1 1",
                                              "voxelwater_scenes.scene": "restart_stop", **settings})
                self.assertNotEqual(completed.returncode, 0)
                self.assertIn(message, log)
                self.assertFalse((world.folder / "scene_report.json").exists())
                if saved is not None:
                    self.assertEqual((world.folder / "voxelwater.world").read_bytes(), saved)


if __name__ == "__main__":
    unittest.main()
