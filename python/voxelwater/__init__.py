"""A thin binding of libvoxelwater-world.so's C API (voxelwater_world.h).

Chunk contents are numpy arrays in the chunk's order: masses (int32) and states
(uint8) of shape (256, 16, 16), indexed [y, z, x]; ground-water bands a structured
array of shape (16, 16), indexed [z, x], with fields present, top and bottom.
Every status other than OK raises VoxelwaterError with the library's message.
"""
import ctypes
import ctypes.util
import os
from typing import NamedTuple, Optional, Sequence, Tuple

import numpy as np

__all__ = ["World", "ChunkContents", "VoxelwaterError", "FULL_MASS", "MAX_MASS", "SOLID", "load_library"]

FULL_MASS = 19500
MAX_MASS = 58500
SOLID = 0x3F
CHUNK_SHAPE = (256, 16, 16)
COLUMNS_SHAPE = (16, 16)
GROUND_WATER = np.dtype([("present", np.uint8), ("top", np.uint8), ("bottom", np.uint8)])
COLUMN_CHANGE = np.dtype([("chunk_x", np.int32), ("chunk_z", np.int32), ("x", np.uint8), ("z", np.uint8),
                          ("min_y", np.uint8), ("max_y", np.uint8)])
STATUS_NAMES = {1: "INVALID_ARGUMENT", 2: "BUFFER_TOO_SMALL", 3: "FILE_ERROR", 4: "STEP_FAILED", 5: "REFUSED",
                6: "ENGINE_ERROR", 7: "OUT_OF_MEMORY", 8: "INTERNAL_ERROR", 9: "INVALID_HANDLE"}


class VoxelwaterError(Exception):
    """A call that returned a status other than OK; the message is the library's."""

    def __init__(self, status: int, message: str):
        super().__init__(message)
        self.status = status
        self.status_name = STATUS_NAMES.get(status, str(status))


class ChunkContents(NamedTuple):
    masses: np.ndarray
    states: np.ndarray
    ground_water: np.ndarray


class _Box(ctypes.Structure):
    _fields_ = [(name, ctypes.c_int32) for name in ("min_x", "min_y", "min_z", "max_x", "max_y", "max_z")]


class _StepReport(ctypes.Structure):
    _fields_ = [("steps", ctypes.c_int32), ("active_chunks", ctypes.c_int32)] + [
        (name, ctypes.c_int64)
        for name in ("collect_chunks_ns", "calc_flows_ns", "apply_flows_ns", "update_chunks_ns", "simulated_chunks",
                     "chunks_with_active_voxels", "voxels_processed", "voxels_deactivated", "voxels_woken", "flows")
    ] + [("failed_job", ctypes.c_char * 32), ("exception_type", ctypes.c_char * 96),
         ("exception_message", ctypes.c_char * 256)]


class _Settings(ctypes.Structure):
    _fields_ = [("worker_count", ctypes.c_int32), ("build", ctypes.c_int32), ("job_library", ctypes.c_char_p)]


_i32, _i64, _u64, _size, _ptr = ctypes.c_int32, ctypes.c_int64, ctypes.c_uint64, ctypes.c_size_t, ctypes.c_void_p
_P = ctypes.POINTER
_SIGNATURES = {
    "create": [_P(_Settings), _i32, _i32, _P(_ptr)],
    "destroy": [_ptr],
    "add_chunk": [_ptr, _i32, _i32],
    "remove_chunk": [_ptr, _i32, _i32],
    "chunks": [_ptr, _P(_i32), _size, _P(_size)],
    "set_mass": [_ptr, _i32, _i32, _i32, _i32],
    "mass": [_ptr, _i32, _i32, _i32, _P(_i32)],
    "set_state": [_ptr, _i32, _i32, _i32, ctypes.c_uint8],
    "fill_water": [_ptr, _P(_Box), _i32, _P(_i64)],
    "fill_solid": [_ptr, _P(_Box)],
    "place_terrain": [_ptr, _i32, _i32, _i32, _i32, _P(_i32)],
    "step": [_ptr, _i32, _P(_StepReport)],
    "total_mass": [_ptr, _P(_i64), _P(_i64)],
    "digest": [_ptr, _P(_u64)],
    "read_chunk_contents": [_ptr, _i32, _i32, _ptr, _ptr, _ptr],
    "write_chunk": [_ptr, _i32, _i32, _ptr, _ptr, _ptr],
    "add_chunk_contents": [_ptr, _i32, _i32, _ptr, _ptr, _ptr],
    "take_chunk": [_ptr, _i32, _i32, _ptr, _ptr, _ptr],
    "save_chunks": [_ptr, _P(_i32), _size, _ptr, _size, _P(_size)],
    "load_chunks": [_ptr, _ptr, _size, _P(_size)],
    "step_count": [_ptr, _P(_i64)],
    "changed_columns": [_ptr, _i64, _ptr, _size, _P(_size)],
    "save_memory": [_ptr, _ptr, _size, _P(_size)],
    "load_memory": [_ptr, _ptr, _size],
}


def load_library(path: Optional[str] = None) -> ctypes.CDLL:
    """libvoxelwater-world.so from path, else VOXELWATER_WORLD_LIBRARY, else the system's search."""
    path = path or os.environ.get("VOXELWATER_WORLD_LIBRARY") or ctypes.util.find_library("voxelwater-world")
    if not path:
        raise OSError("libvoxelwater-world.so not found: name it in VOXELWATER_WORLD_LIBRARY or as library=")
    library = ctypes.CDLL(path)
    for name, arguments in _SIGNATURES.items():
        function = getattr(library, "voxelwater_world_" + name)
        function.argtypes = arguments
        function.restype = ctypes.c_int
    library.voxelwater_world_last_error.argtypes = []
    library.voxelwater_world_last_error.restype = ctypes.c_char_p
    return library


def _address(array: Optional[np.ndarray]):
    return None if array is None else array.ctypes.data


def _checked(array, dtype, shape, name) -> Optional[np.ndarray]:
    """array as a C-ordered array of dtype and shape, or None; ValueError otherwise."""
    if array is None:
        return None
    array = np.ascontiguousarray(array, dtype=dtype)
    if array.shape != shape:
        raise ValueError(f"{name} has shape {array.shape}; a chunk's is {shape}")
    return array


class World:
    """One world of the C API; close it (or use it as a context manager) to free it."""

    def __init__(self, chunks_x: int = 0, chunks_z: int = 0, workers: int = 0, library: Optional[str] = None):
        self._library = load_library(library)
        self._handle = ctypes.c_void_p()
        settings = _Settings(workers, 0, None)
        self._call("create", ctypes.byref(settings), chunks_x, chunks_z, ctypes.byref(self._handle))

    def _call(self, name, *arguments):
        status = getattr(self._library, "voxelwater_world_" + name)(*arguments)
        if status != 0:
            raise VoxelwaterError(status, self._library.voxelwater_world_last_error().decode())

    def _on(self, name, *arguments):
        if self._handle is None:
            raise VoxelwaterError(9, f"voxelwater_world_{name}: the world was closed")
        self._call(name, self._handle, *arguments)

    def close(self):
        if self._handle is not None:
            self._call("destroy", self._handle)
            self._handle = None

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    # Chunks
    def add_chunk(self, chunk_x: int, chunk_z: int, masses=None, states=None, ground_water=None):
        arrays = self._arrays(masses, states, ground_water)
        if all(a is None for a in arrays):
            self._on("add_chunk", chunk_x, chunk_z)
        else:
            self._on("add_chunk_contents", chunk_x, chunk_z, *map(_address, arrays))

    def remove_chunk(self, chunk_x: int, chunk_z: int):
        self._on("remove_chunk", chunk_x, chunk_z)

    def chunks(self) -> np.ndarray:
        """The chunk keys, shape (n, 2), ascending by x then z."""
        count = _size()
        self._on("chunks", None, 0, ctypes.byref(count))
        keys = np.zeros((count.value, 2), dtype=np.int32)
        self._on("chunks", keys.ctypes.data_as(_P(_i32)), count.value, ctypes.byref(count))
        return keys

    def read_chunk(self, chunk_x: int, chunk_z: int) -> ChunkContents:
        return self._fill_contents("read_chunk_contents", chunk_x, chunk_z)

    def write_chunk(self, chunk_x: int, chunk_z: int, masses=None, states=None, ground_water=None):
        self._on("write_chunk", chunk_x, chunk_z, *map(_address, self._arrays(masses, states, ground_water)))

    def take_chunk(self, chunk_x: int, chunk_z: int) -> ChunkContents:
        return self._fill_contents("take_chunk", chunk_x, chunk_z)

    def _fill_contents(self, call: str, chunk_x: int, chunk_z: int) -> ChunkContents:
        """Fresh chunk contents, filled by the C call that reads or takes a chunk."""
        contents = ChunkContents(np.zeros(CHUNK_SHAPE, np.int32), np.zeros(CHUNK_SHAPE, np.uint8),
                                 np.zeros(COLUMNS_SHAPE, GROUND_WATER))
        self._on(call, chunk_x, chunk_z, *map(_address, contents))
        return contents

    def save_chunks(self, keys: Sequence[Tuple[int, int]]) -> bytes:
        flat = np.ascontiguousarray(np.asarray(keys, dtype=np.int32).reshape(-1, 2))
        pointer, size = flat.ctypes.data_as(_P(_i32)), _size()
        self._on("save_chunks", pointer, len(flat), None, 0, ctypes.byref(size))
        buffer = ctypes.create_string_buffer(size.value)
        self._on("save_chunks", pointer, len(flat), buffer, size.value, ctypes.byref(size))
        return buffer.raw

    def load_chunks(self, data: bytes) -> int:
        loaded = _size()
        self._on("load_chunks", data, len(data), ctypes.byref(loaded))
        return loaded.value

    @staticmethod
    def _arrays(masses, states, ground_water):
        return (_checked(masses, np.int32, CHUNK_SHAPE, "masses"), _checked(states, np.uint8, CHUNK_SHAPE, "states"),
                _checked(ground_water, GROUND_WATER, COLUMNS_SHAPE, "ground_water"))

    # Voxels and edits
    def set_mass(self, x: int, y: int, z: int, mass: int):
        self._on("set_mass", x, y, z, mass)

    def mass(self, x: int, y: int, z: int) -> int:
        value = _i32()
        self._on("mass", x, y, z, ctypes.byref(value))
        return value.value

    def set_state(self, x: int, y: int, z: int, state: int):
        self._on("set_state", x, y, z, state)

    def fill_water(self, box: Sequence[int], mass: int) -> int:
        added = _i64()
        self._on("fill_water", ctypes.byref(_Box(*box)), mass, ctypes.byref(added))
        return added.value

    def fill_solid(self, box: Sequence[int]):
        self._on("fill_solid", ctypes.byref(_Box(*box)))

    def place_terrain(self, origin_x: int, origin_z: int, heights):
        """Ground: each column of heights (shape (size_z, size_x), 0..256) solid below its height."""
        heights = np.ascontiguousarray(heights, dtype=np.int32)
        if heights.ndim != 2:
            raise ValueError(f"heights has shape {heights.shape}; it is (size_z, size_x)")
        size_z, size_x = heights.shape
        self._on("place_terrain", origin_x, origin_z, size_x, size_z, heights.ctypes.data_as(_P(_i32)))

    # Steps and what they changed
    def step(self, steps: int = 1) -> dict:
        report = _StepReport()
        try:
            self._on("step", steps, ctypes.byref(report))
        finally:
            self.last_report = {name: (value.decode() if isinstance(value, bytes) else value)
                                for name, value in ((f, getattr(report, f)) for f, _ in _StepReport._fields_)}
        return self.last_report

    def step_count(self) -> int:
        steps = _i64()
        self._on("step_count", ctypes.byref(steps))
        return steps.value

    def changed_columns(self, since_step: Optional[int] = None) -> np.ndarray:
        """The columns whose masses the steps after since_step (default: the last step's) changed."""
        since = self.step_count() - 1 if since_step is None else since_step
        count = _size()
        self._on("changed_columns", since, None, 0, ctypes.byref(count))
        columns = np.zeros(count.value, COLUMN_CHANGE)
        self._on("changed_columns", since, columns.ctypes.data, count.value, ctypes.byref(count))
        return columns

    # The whole world
    def total_mass(self) -> Tuple[int, int]:
        """The mass outside and inside ground-water bands."""
        outside, inside = _i64(), _i64()
        self._on("total_mass", ctypes.byref(outside), ctypes.byref(inside))
        return outside.value, inside.value

    def digest(self) -> int:
        value = _u64()
        self._on("digest", ctypes.byref(value))
        return value.value

    def save(self) -> bytes:
        size = _size()
        self._on("save_memory", None, 0, ctypes.byref(size))
        buffer = ctypes.create_string_buffer(size.value)
        self._on("save_memory", buffer, size.value, ctypes.byref(size))
        return buffer.raw

    def load(self, data: bytes):
        self._on("load_memory", data, len(data))
