#!/usr/bin/env python3
"""Pours a column of water on terraced ground through the C API with ctypes (the
standard library only), steps until the water rests, checks that no water was
lost, and prints the digest and the mass.

This is the pattern for a binding in any language with a C foreign-function
interface: load libvoxelwater-world.so, declare each call's argument and result
types once, pass plain integers, pointers and caller-owned buffers, and turn a
status other than 0 into the language's own error with voxelwater_world_last_error().

Usage: pour_water.py [path/to/libvoxelwater-world.so]
(default: $VOXELWATER_WORLD_LIBRARY, else the system's library search)."""
import ctypes
import ctypes.util
import os
import sys

FULL_MASS = 19500
MOST_STEPS = 2000
SIZE_X, SIZE_Z = 32, 16


class Box(ctypes.Structure):
    _fields_ = [(name, ctypes.c_int32) for name in ("min_x", "min_y", "min_z", "max_x", "max_y", "max_z")]


class StepReport(ctypes.Structure):
    _fields_ = [("steps", ctypes.c_int32), ("active_chunks", ctypes.c_int32)] + [
        (name, ctypes.c_int64)
        for name in ("collect_chunks_ns", "calc_flows_ns", "apply_flows_ns", "update_chunks_ns", "simulated_chunks",
                     "chunks_with_active_voxels", "voxels_processed", "voxels_deactivated", "voxels_woken", "flows")
    ] + [("failed_job", ctypes.c_char * 32), ("exception_type", ctypes.c_char * 96),
         ("exception_message", ctypes.c_char * 256)]


class WorldError(Exception):
    """A call that returned a status other than 0, with the library's message."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


def load_library(path):
    library = ctypes.CDLL(path)
    world = ctypes.c_void_p
    i32, i64, u64, size = ctypes.c_int32, ctypes.c_int64, ctypes.c_uint64, ctypes.c_size_t
    signatures = {
        "voxelwater_world_create": [ctypes.c_void_p, i32, i32, ctypes.POINTER(world)],
        "voxelwater_world_destroy": [world],
        "voxelwater_world_place_terrain": [world, i32, i32, i32, i32, ctypes.POINTER(i32)],
        "voxelwater_world_fill_water": [world, ctypes.POINTER(Box), i32, ctypes.POINTER(i64)],
        "voxelwater_world_set_mass": [world, i32, i32, i32, i32],
        "voxelwater_world_step": [world, i32, ctypes.POINTER(StepReport)],
        "voxelwater_world_total_mass": [world, ctypes.POINTER(i64), ctypes.POINTER(i64)],
        "voxelwater_world_digest": [world, ctypes.POINTER(u64)],
        "voxelwater_world_read_column": [world, i32, i32, ctypes.POINTER(i32), size],
    }
    for name, arguments in signatures.items():
        function = getattr(library, name)
        function.argtypes = arguments
        function.restype = ctypes.c_int
    library.voxelwater_world_last_error.restype = ctypes.c_char_p
    library.voxelwater_world_last_error.argtypes = []
    return library


def call(library, name, *arguments):
    status = getattr(library, name)(*arguments)
    if status != 0:
        raise WorldError(status, library.voxelwater_world_last_error().decode())


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("VOXELWATER_WORLD_LIBRARY") or \
        ctypes.util.find_library("voxelwater-world")
    if not path:
        sys.exit("pour_water.py: name libvoxelwater-world.so as the argument or in VOXELWATER_WORLD_LIBRARY")
    library = load_library(path)

    world = ctypes.c_void_p()
    call(library, "voxelwater_world_create", None, 2, 1, ctypes.byref(world))
    try:
        heights = (ctypes.c_int32 * (SIZE_X * SIZE_Z))(*[24 - (x // 4) * 2 for z in range(SIZE_Z)
                                                        for x in range(SIZE_X)])
        call(library, "voxelwater_world_place_terrain", world, 0, 0, SIZE_X, SIZE_Z, heights)
        added = ctypes.c_int64()
        call(library, "voxelwater_world_fill_water", world, ctypes.byref(Box(1, 24, 6, 2, 47, 9)), FULL_MASS,
             ctypes.byref(added))

        # A bad argument is refused by name and changes nothing.
        try:
            call(library, "voxelwater_world_set_mass", world, 0, 30, 0, 60000)
            sys.exit("pour_water.py: a mass of 60000 was accepted")
        except WorldError as error:
            assert "mass 60000" in str(error), error

        report = StepReport()
        steps = 0
        while True:
            call(library, "voxelwater_world_step", world, 1, ctypes.byref(report))
            steps += 1
            if report.active_chunks == 0 or steps == MOST_STEPS:
                break

        outside, inside = ctypes.c_int64(), ctypes.c_int64()
        call(library, "voxelwater_world_total_mass", world, ctypes.byref(outside), ctypes.byref(inside))
        if outside.value != added.value:
            sys.exit(f"pour_water.py: poured {added.value}, the world holds {outside.value}")
        column = (ctypes.c_int32 * 256)()
        call(library, "voxelwater_world_read_column", world, 1, 6, column, len(column))
        digest = ctypes.c_uint64()
        call(library, "voxelwater_world_digest", world, ctypes.byref(digest))
        print(f"settled {'yes' if report.active_chunks == 0 else 'no'} after {steps} steps")
        print(f"digest {digest.value:016x}")
        print(f"mass {outside.value}")
    finally:
        call(library, "voxelwater_world_destroy", world)


if __name__ == "__main__":
    main()
