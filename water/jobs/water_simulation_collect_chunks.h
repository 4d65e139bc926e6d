// WaterSimulationCollectChunks: the active-chunk collection job record (a single
// job). The host writes 0x00..0x3F; the neighbour cache is working state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/build_namespace.h"
#include "host/engine_hash_map.h"
#include "water/chunk_key.h"
#include "water/water_neighbor_cache.h"

VOXELWATER_BEGIN

struct ChangedBits;

struct WaterSimulationCollectChunks {
  EngineHashMapField activeChunks;   ///< set of ChunkKey, kept across steps
  EngineHashMapField chunks;         ///< the chunk store
  EngineHashMapField changedChunks;  ///< keys of chunks with changed voxels; values not read
  EngineHashMapField changedVoxels;  ///< multi-map: ChunkKey to a local VoxelPosition
  WaterNeighborCacheNative neighborCache;

  void Execute();

 private:
  /// Sets the active bits of the chunk's changed voxels and their six neighbours.
  /// _changed is all 0 before and after.
  void ActivateChangedVoxels(ChunkKey _key, const WaterDataHandle& _chunk, ChangedBits& _changed);
  void WidenByOneRing();
};
static_assert(sizeof(WaterSimulationCollectChunks) == 240);
static_assert(offsetof(WaterSimulationCollectChunks, activeChunks) == 0x00);
static_assert(offsetof(WaterSimulationCollectChunks, chunks) == 0x10);
static_assert(offsetof(WaterSimulationCollectChunks, changedChunks) == 0x20);
static_assert(offsetof(WaterSimulationCollectChunks, changedVoxels) == 0x30);
static_assert(offsetof(WaterSimulationCollectChunks, neighborCache) == 0x40);

VOXELWATER_END
