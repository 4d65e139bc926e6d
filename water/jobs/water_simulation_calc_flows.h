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

/// A horizontal neighbour that may receive side water, and what the rules read of it.
struct SideReceiver {
  NeighborVoxel voxel;
  int32_t index;
  WaterVoxelState state;
  int32_t mass;  ///< below MinMass counts as 0
};

/// The voxel a side rule moves water from, read once for all its checks.
struct SideSource {
  int32_t index;
  WaterVoxelState state;
  bool closedBelow;  ///< read only at y >= 1, where it is set
};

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

  int32_t ProcessFlowBelow(const WaterDataHandle& _chunkData, int32_t _voxelIndex, int32_t _x, int32_t _y,
                           int32_t _z, int32_t _mass);
  int32_t ProcessOverfull(const WaterDataHandle& _chunkData, int32_t _voxelIndex, int32_t _x, int32_t _y,
                          int32_t _z, int32_t _mass);
  int32_t ProcessFlowSide(ChunkKey _chunkKey, const WaterDataHandle& _chunkData, int32_t _voxelIndex, int32_t _mass,
                          XZOffset _xzOffset);
  int32_t ProcessGroundWaterFlowSide(ChunkKey _chunkKey, WaterVoxelState _fromVoxelState, int32_t _mass,
                                     XZOffset _xzOffset);

 private:
  /// A flow inside one chunk: the source's entry down, the target's up, one count.
  void RecordFlow(const WaterDataHandle& _chunkData, int32_t _from, int32_t _to, int32_t _amount);
  bool FindReceiver(const NeighborVoxel& _voxel, XZOffset _xzOffset, SideReceiver& _receiver) const;
  SideSource SourceAt(const WaterDataHandle& _chunkData, int32_t _voxelIndex) const;
  /// The receiving half of a side flow: same chunk through flows, else incomingFlows.
  void SendToNeighbor(ChunkKey _chunkKey, const NeighborVoxel& _neighbor, int32_t _neighborIndex, int32_t _amount);
};
static_assert(sizeof(WaterSimulationCalcFlows) == 248);
static_assert(offsetof(WaterSimulationCalcFlows, chunkKeys) == 0x00);
static_assert(offsetof(WaterSimulationCalcFlows, chunkStats) == 0x10);
static_assert(offsetof(WaterSimulationCalcFlows, chunks) == 0x20);
static_assert(offsetof(WaterSimulationCalcFlows, stats) == 0x30);
static_assert(offsetof(WaterSimulationCalcFlows, neighborCache) == 0x48);

VOXELWATER_END
