#!/usr/bin/env python3
"""Pours a column of water on terraced ground through the voxelwater package
(python/ of the source tree: `pip install ./python`), steps until the water rests,
checks that no water was lost, and prints the digest and the mass, as the C and
C++ examples do.

Usage: pour_water.py [path/to/libvoxelwater-world.so]
(default: $VOXELWATER_WORLD_LIBRARY, else the system's library search)."""
import sys

import numpy as np

import voxelwater

MOST_STEPS = 2000
SIZE_X, SIZE_Z = 32, 16


def main():
    library = sys.argv[1] if len(sys.argv) > 1 else None
    with voxelwater.World(2, 1, library=library) as world:
        terraces = np.tile(24 - (np.arange(SIZE_X) // 4) * 2, (SIZE_Z, 1))
        world.place_terrain(0, 0, terraces)
        added = world.fill_water((1, 24, 6, 2, 47, 9), voxelwater.FULL_MASS)

        # A bad argument is refused by name and changes nothing.
        try:
            world.set_mass(0, 30, 0, 60000)
            sys.exit("pour_water.py: a mass of 60000 was accepted")
        except voxelwater.VoxelwaterError as error:
            assert "mass 60000" in str(error), error

        steps = 0
        while True:
            report = world.step()
            steps += 1
            if report["active_chunks"] == 0 or steps == MOST_STEPS:
                break

        outside, _ = world.total_mass()
        if outside != added:
            sys.exit(f"pour_water.py: poured {added}, the world holds {outside}")
        print(f"settled {'yes' if report['active_chunks'] == 0 else 'no'} after {steps} steps")
        print(f"digest {world.digest():016x}")
        print(f"mass {outside}")


if __name__ == "__main__":
    main()
