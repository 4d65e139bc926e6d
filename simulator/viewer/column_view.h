// What the viewer shows of one world column: a few bytes summarising its 256
// voxels, enough for the page's 3D surface, top view and overlays.
#pragma once

#include <array>
#include <cstdint>

#include "water/water_data_handle.h"

namespace voxelwater::simulator::viewer {

/// Column flags.
inline constexpr uint8_t HasGroundWater = 0x01;
inline constexpr uint8_t HasOverfullWater = 0x02;  ///< a voxel holds more than FullMass
inline constexpr uint8_t HasClosedFaces = 0x04;    ///< an open voxel has a closed face

struct ColumnView {
  uint8_t ground = 0;    ///< one above the highest solid voxel (255 at most); 0: no rock
  uint8_t waterTop = 0;  ///< one above the highest wet voxel outside ground water (255 at most); 0: dry
  uint8_t groundWaterBottom = 0;
  uint8_t groundWaterTop = 0;
  uint32_t mass = 0;  ///< the column's water outside ground water
  uint8_t activeVoxels = 0;  ///< 255 at most
  uint8_t flags = 0;

  bool operator==(const ColumnView&) const = default;
};

/// A chunk's columns, index z * 16 + x.
using ChunkColumns = std::array<ColumnView, 256>;

/// Summarises every column of the chunk, skipping whole sections that hold only
/// their defaults; _activeVoxels gets the chunk's count of active voxels.
void SummarizeChunk(const WaterDataHandle& _chunk, ChunkColumns& _columns, int64_t& _activeVoxels);

}  // namespace voxelwater::simulator::viewer
