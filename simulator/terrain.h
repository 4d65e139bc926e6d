// The ground of a scenario: the height of every world column.
#pragma once

#include <cstdint>
#include <vector>

#include "simulator/scenario.h"

namespace voxelwater::simulator {

/// One height per world column, row by row along x (index z * SizeX() + x). A
/// column is solid from y = 0 up to, not including, its height.
class TerrainHeights {
 public:
  explicit TerrainHeights(const Scenario& _scenario);
  int32_t At(int32_t _x, int32_t _z) const { return heights[static_cast<size_t>(_z * sizeX + _x)]; }
  int32_t Highest() const;

 private:
  int32_t sizeX;
  std::vector<int32_t> heights;
};

}  // namespace voxelwater::simulator
