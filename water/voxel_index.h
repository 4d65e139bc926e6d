// Chunk geometry: the voxel index, its sections, and the mass constants.
#pragma once

#include <cstdint>

#include "host/build_namespace.h"

namespace voxelwater {

inline constexpr int32_t ChunkSize = 16;     ///< columns along x and along z
inline constexpr int32_t ChunkHeight = 256;  ///< voxels per column
inline constexpr int32_t VoxelsPerChunk = ChunkSize * ChunkSize * ChunkHeight;
inline constexpr int32_t VoxelsPerLayer = ChunkSize * ChunkSize;
inline constexpr int32_t SectionsPerChunk = 64;
inline constexpr int32_t VoxelsPerSection = 1024;
inline constexpr int32_t ActiveWordsPerChunk = VoxelsPerChunk / 64;

inline constexpr int32_t FullMass = 19500;
inline constexpr int32_t MaxCompressedMass = 58500;
inline constexpr int32_t MinMass = 196;
inline constexpr int32_t MinSpreadMass = 4876;
/// An open voxel below this is deactivated, and so is one whose rules moved less.
inline constexpr int32_t ActivityThreshold = 195;

}  // namespace voxelwater

VOXELWATER_BEGIN

inline constexpr int32_t VoxelIndex(int32_t _x, int32_t _y, int32_t _z) { return _x + _z * 16 + _y * 256; }
inline constexpr int32_t VoxelX(int32_t _voxelIndex) { return _voxelIndex & 15; }
inline constexpr int32_t VoxelZ(int32_t _voxelIndex) { return (_voxelIndex >> 4) & 15; }
inline constexpr int32_t VoxelY(int32_t _voxelIndex) { return _voxelIndex >> 8; }
/// Whether the local column (_x, _z) lies inside the chunk.
inline constexpr bool IsInsideChunk(int32_t _x, int32_t _z) {
  return 0 <= _x && _x < ChunkSize && 0 <= _z && _z < ChunkSize;
}
inline constexpr int32_t ColumnIndex(int32_t _voxelIndex) { return _voxelIndex & 255; }
inline constexpr int32_t SectionOf(int32_t _voxelIndex) { return _voxelIndex >> 10; }
inline constexpr int32_t OffsetInSection(int32_t _voxelIndex) { return _voxelIndex & 1023; }

VOXELWATER_END
