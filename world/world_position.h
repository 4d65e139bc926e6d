// Positions in world coordinates and how they split into a chunk key and a
// position inside that chunk. Chunks tile the world horizontally only; y spans
// one chunk's full height.
#pragma once

#include <climits>
#include <cstdint>

#include "water/chunk_key.h"
#include "water/voxel_index.h"
#include "water/water_neighbor_cache.h"

namespace voxelwater::world {

/// A voxel in world coordinates; y runs 0..255 from the bottom.
struct WorldPosition {
  int32_t x;
  int32_t y;
  int32_t z;
};

/// The chunk coordinates whose columns all have 32-bit world coordinates: from
/// -2^27 to 2^27 - 1. Only those chunks can be addressed, and their neighbours'
/// coordinates cannot overflow.
inline constexpr int32_t LowestChunkCoordinate = INT32_MIN >> 4;
inline constexpr int32_t HighestChunkCoordinate = INT32_MAX >> 4;
inline constexpr bool IsWorldChunk(ChunkKey _key) {
  return LowestChunkCoordinate <= _key.x && _key.x <= HighestChunkCoordinate && LowestChunkCoordinate <= _key.z &&
         _key.z <= HighestChunkCoordinate;
}

/// The chunk holding world column (_worldX, _worldZ): floor division by 16.
inline ChunkKey ChunkOfColumn(int32_t _worldX, int32_t _worldZ) { return {_worldX >> 4, _worldZ >> 4}; }
inline ChunkKey ChunkOf(WorldPosition _position) { return ChunkOfColumn(_position.x, _position.z); }
/// The position inside its chunk: x and z modulo 16, also for negative coordinates.
inline VoxelPosition LocalOf(WorldPosition _position) { return {_position.x & 15, _position.y, _position.z & 15}; }

}  // namespace voxelwater::world
