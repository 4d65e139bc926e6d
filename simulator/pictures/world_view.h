// WorldView: what the pictures read of a world, one column of voxels at a time.
// Kept apart from the world store so pictures can be drawn (and tested) from
// any source of voxels.
#pragma once

#include <array>
#include <cstdint>

#include "simulator/scenario.h"

namespace voxelwater::simulator {

struct VoxelSample {
  int32_t mass = 0;
  uint8_t state = 0;  ///< WaterVoxelState bits
  bool groundWater = false;
};

/// A column from y = 0 to the top of the world.
using ColumnSamples = std::array<VoxelSample, WorldTop + 1>;

class WorldView {
 public:
  virtual ~WorldView() = default;
  /// The smallest rectangle of world columns holding every chunk.
  virtual ColumnRect Bounds() const = 0;
  /// Fills _column and returns true, or returns false when no chunk holds the column.
  virtual bool ReadColumn(int32_t _x, int32_t _z, ColumnSamples& _column) const = 0;
};

}  // namespace voxelwater::simulator
