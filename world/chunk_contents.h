// What a chunk may hold: no negative mass, no state bit that closes no face, and
// ground-water bands that are either absent or run upward inside the column. The
// world never makes anything else, so a world file holding it was not written by
// a world, and a world holding it (a mass wrapped past 32 bits) cannot be saved.
#pragma once

#include <optional>
#include <string>

#include "water/chunk_key.h"
#include "water/water_data_handle.h"

namespace voxelwater::world {

/// The first impossible value of the chunk, naming the voxel or column; none when
/// everything it holds is possible.
std::optional<std::string> ImpossibleContent(ChunkKey _key, const WaterDataHandle& _chunk);

/// "(x, z)" of a chunk key, as messages name chunks.
std::string DescribeChunk(ChunkKey _key);

/// Why _column, the _index-th of chunk _key (x + 16 z), is no column of a world
/// (a flag other than 0 or 1, a band without the flag, a band upside down), or none.
std::optional<std::string> ImpossibleColumn(ChunkKey _key, const GroundWaterColumn& _column, int32_t _index);

/// Why a chunk at _key cannot be part of a world, or none when it can.
std::optional<std::string> ChunkOutsideWorld(ChunkKey _key);

}  // namespace voxelwater::world
