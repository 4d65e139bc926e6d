// The ground-water column entry: one per column, naming the band of voxels that
// acts as a spring for its side neighbours and a sink for water falling onto it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/build_namespace.h"

namespace voxelwater {

struct GroundWaterColumn {
  uint8_t hasGroundWater;
  uint8_t groundWaterTop;     ///< highest y of the layer, inclusive
  uint8_t groundWaterBottom;  ///< lowest y of the layer, inclusive
};
static_assert(sizeof(GroundWaterColumn) == 3);
static_assert(offsetof(GroundWaterColumn, hasGroundWater) == 0);
static_assert(offsetof(GroundWaterColumn, groundWaterTop) == 1);
static_assert(offsetof(GroundWaterColumn, groundWaterBottom) == 2);

}  // namespace voxelwater

VOXELWATER_BEGIN

inline bool IsInGroundWaterLayer(GroundWaterColumn _column, int32_t _y) {
  return _column.hasGroundWater != 0 && _column.groundWaterBottom <= _y && _y <= _column.groundWaterTop;
}

VOXELWATER_END
