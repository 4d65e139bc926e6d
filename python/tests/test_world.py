"""The Python binding against the library of this build (VOXELWATER_WORLD_LIBRARY):
chunks round-trip through numpy arrays and bytes with every unit of water, the
changed columns are those whose masses a step changed, and a refused call raises
VoxelwaterError carrying the library's status and message with nothing changed."""
import unittest

import numpy as np

import voxelwater


def terraced():
    masses = np.zeros(voxelwater.CHUNK_SHAPE, np.int32)
    states = np.zeros(voxelwater.CHUNK_SHAPE, np.uint8)
    states[:8] = voxelwater.SOLID
    states[8:12, :, 8:] = voxelwater.SOLID
    masses[12:16, 2:6, 10:14] = voxelwater.FULL_MASS
    return masses, states


class WorldTest(unittest.TestCase):
    def test_chunks_round_trip_through_arrays_and_bytes_with_all_their_water(self):
        with voxelwater.World(3, 1, workers=2) as world:
            masses, states = terraced()
            bands = np.zeros(voxelwater.COLUMNS_SHAPE, voxelwater.GROUND_WATER)
            for x in range(3):
                world.write_chunk(x, 0, masses, states, bands)
            total = world.total_mass()[0]
            self.assertEqual(total, 3 * int(masses.sum()))
            world.step(5)
            read = world.read_chunk(1, 0)
            np.testing.assert_array_equal(read.states, states)
            self.assertEqual(world.mass(16 + 12, 12, 4), int(read.masses[12, 4, 12]))

            taken = world.take_chunk(1, 0)
            self.assertEqual(world.total_mass()[0] + int(taken.masses.sum()), total)
            world.step(3)
            world.add_chunk(1, 0, taken.masses, taken.states, taken.ground_water)
            saved = world.save_chunks([(0, 0), (2, 0)])
            world.remove_chunk(0, 0)
            world.remove_chunk(2, 0)
            self.assertEqual(world.load_chunks(saved), 2)
            np.testing.assert_array_equal(world.chunks(), [[0, 0], [1, 0], [2, 0]])
            world.step(10)
            self.assertEqual(world.total_mass()[0], total)

    def test_the_changed_columns_are_those_whose_masses_the_step_changed(self):
        with voxelwater.World(1, 1, workers=2) as world:
            masses, states = terraced()
            world.write_chunk(0, 0, masses, states)
            for _ in range(4):
                before = world.read_chunk(0, 0).masses
                world.step()
                after = world.read_chunk(0, 0).masses
                y, z, x = np.nonzero(before != after)
                expected = {(int(cx), int(cz)): (int(y[(x == cx) & (z == cz)].min()), int(y[(x == cx) & (z == cz)].max()))
                            for cx, cz in set(zip(x, z))}
                listed = {(int(c["x"]), int(c["z"])): (int(c["min_y"]), int(c["max_y"])) for c in world.changed_columns()}
                self.assertTrue(expected)
                self.assertEqual(listed, expected)

    def test_a_refused_call_raises_with_the_librarys_message_and_changes_nothing(self):
        with voxelwater.World(1, 1) as world:
            digest = world.digest()
            masses = np.zeros(voxelwater.CHUNK_SHAPE, np.int32)
            masses[3, 2, 1] = 60000
            with self.assertRaises(voxelwater.VoxelwaterError) as raised:
                world.write_chunk(0, 0, masses)
            self.assertEqual(raised.exception.status_name, "INVALID_ARGUMENT")
            self.assertIn("masses[801] (voxel 1, 3, 2) is 60000", str(raised.exception))
            with self.assertRaises(voxelwater.VoxelwaterError) as raised:
                world.add_chunk(0, 0)
            self.assertEqual(raised.exception.status_name, "REFUSED")
            with self.assertRaises(ValueError):
                world.write_chunk(0, 0, np.zeros((16, 16), np.int32))
            self.assertEqual(world.digest(), digest)
        with self.assertRaises(voxelwater.VoxelwaterError) as raised:
            world.step()
        self.assertEqual(raised.exception.status_name, "INVALID_HANDLE")


if __name__ == "__main__":
    unittest.main()
