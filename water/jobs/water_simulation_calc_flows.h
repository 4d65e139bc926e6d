// WaterSimulationCalcFlows: the flow calculation job record (parallel-for over
// chunk keys). The host writes the first 48 bytes; the rest is per-index working
// state of the worker that runs this copy of the record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/build_namespace.h"
#include "host/engine_hash_map.h"
#include "water/chunk_key.h"
#include "water/water_chunk_stats.h"
#include "water/water_data_handle.h"
#include "water/water_neighbor_cache.h"

VOXELWATER_BEGIN

class ChunkNeighborhood;
class VoxelNeighborhood;

struct WaterSimulationCalcFlows {
  const ChunkKey* chunkKeys;
  uint64_t hostData0;
  WaterChunkStats* chunkStats;
  uint64_t hostData1;
  EngineHashMapField chunks;
  WaterChunkStats stats;
  WaterNeighborCacheNative neighborCache;

  void Execute(void* _ranges, int32_t _jobIndex);
  void ProcessFlows(ChunkKey _chunkKey);

  // The flow rules (water/rules/): each returns the mass that left the visited
  // voxel through it, 0 for none, and records the changes and counts the flow
  // through _voxel, the view of the voxel's neighbourhood that the visit builds
  // (the job adds the count to stats per chunk). The rules read the voxel's place
  // from _voxel, not from neighborCache.voxelPosition, which the job writes once
  // per chunk. The side rules are always inlined so that _xzOffset folds.
  int32_t ProcessFlowBelow(VoxelNeighborhood& _voxel, int32_t _mass);
  int32_t ProcessOverfull(VoxelNeighborhood& _voxel, int32_t _mass);
  [[gnu::always_inline]] int32_t ProcessFlowSide(VoxelNeighborhood& _voxel, int32_t _mass, XZOffset _xzOffset);
  [[gnu::always_inline]] int32_t ProcessGroundWaterFlowSide(VoxelNeighborhood& _voxel, int32_t _mass,
                                                            XZOffset _xzOffset);

 private:
  /// A flow inside one chunk: the source's entry down, the target's up, one count.
  void RecordFlow(ChunkNeighborhood& _chunk, int32_t _from, int32_t _to, int32_t _amount);
};
static_assert(sizeof(WaterSimulationCalcFlows) == 248);
static_assert(offsetof(WaterSimulationCalcFlows, chunkKeys) == 0x00);
static_assert(offsetof(WaterSimulationCalcFlows, chunkStats) == 0x10);
static_assert(offsetof(WaterSimulationCalcFlows, chunks) == 0x20);
static_assert(offsetof(WaterSimulationCalcFlows, stats) == 0x30);
static_assert(offsetof(WaterSimulationCalcFlows, neighborCache) == 0x48);

VOXELWATER_END
