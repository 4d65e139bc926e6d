// WaterChunkStats: the six per-chunk counters the two parallel jobs add to.
#pragma once

#include <cstddef>
#include <cstdint>

namespace voxelwater {

// Gathers the work counts of the parallel jobs in one plain record that has no locking of its own.
struct WaterChunkStats {
  int32_t chunksProcessed;
  int32_t chunksWithActiveVoxels;
  // A fall or side flow counts once although it changes two voxels; a drain into ground water
  // counts as well.
  int32_t flowCount;
  int32_t voxelsProcessed;
  int32_t voxelsDeactivated;
  int32_t voxelsWoken;
};
static_assert(sizeof(WaterChunkStats) == 24);
static_assert(offsetof(WaterChunkStats, chunksProcessed) == 0);
static_assert(offsetof(WaterChunkStats, chunksWithActiveVoxels) == 4);
static_assert(offsetof(WaterChunkStats, flowCount) == 8);
static_assert(offsetof(WaterChunkStats, voxelsProcessed) == 12);
static_assert(offsetof(WaterChunkStats, voxelsDeactivated) == 16);
static_assert(offsetof(WaterChunkStats, voxelsWoken) == 20);

}  // namespace voxelwater
