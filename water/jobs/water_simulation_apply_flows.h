// WaterSimulationApplyFlows: the flow application job record (parallel-for over
// chunk keys). The host writes the fields up to 0x47, including the thread index
// of the worker that runs this copy; the rest is per-index working state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/build_namespace.h"
#include "host/engine_hash_map.h"
#include "host/native_list.h"
#include "water/chunk_key.h"
#include "water/unsafe_fixed_buffer.h"
#include "water/water_chunk_stats.h"
#include "water/water_data_handle.h"
#include "water/water_neighbor_cache.h"

VOXELWATER_BEGIN

/// What waking needs of the chunks beside the one being applied: their handles,
/// looked up once, whether their key is in wokenChunks already, after which adding
/// it again would change nothing, and where this chunk's wakes into each go.
struct WakeTargets {
  explicit WakeTargets(const BesideChunks& _beside) : beside(_beside) {}

  BesideChunks beside;
  bool listed[4] = {};
  /// The next of the slots reserved for this chunk's wakes in the pendingWakes of
  /// the chunk beside, or null where they are appended one at a time.
  int32_t* reserved[4] = {};
};

struct WaterSimulationApplyFlows {
  const ChunkKey* chunkKeys;
  uint64_t hostData0;
  NativeListHeader<ChunkKey>* settledChunks;
  EngineHashMapHeader* wokenChunks;  ///< a set: ChunkKey to a one-byte false
  int32_t wokenChunksThreadIndex;
  uint32_t padding;
  EngineHashMapField chunks;
  WaterChunkStats* chunkStats;
  uint64_t hostData1;
  WaterNeighborCacheNative neighborCache;
  WaterChunkStats stats;

  void Execute(void* _ranges, int32_t _jobIndex);
  void ProcessChunk(int32_t _index);

 private:
  void MergeIncomingFlows(const WaterDataHandle& _chunk);
  /// Reserves, in each chunk beside, room for every wake this chunk's entries will
  /// send there, when all of it fits; otherwise the wakes go one at a time.
  void ReserveWakesBeyondBorders(const WaterDataHandle& _chunk, WakeTargets& _targets);
  /// Applies every entry of the chunk's flows map, in the map's enumeration order.
  void ApplyEntries(const WaterDataHandle& _chunk, WakeTargets& _targets);
  /// Applies one entry; returns the wakes it made that are not counted in stats yet.
  int32_t ApplyEntry(const WaterDataHandle& _chunk, WakeTargets& _targets, int32_t _voxelIndex, int32_t _change);
  /// Sets the active bits of an applied voxel whose column has all four side
  /// neighbours in the chunk, and of its six neighbours; returns the wakes.
  [[gnu::always_inline]] int32_t WakeAwayFromBorders(const WaterDataHandle& _chunk, int32_t _voxelIndex, int32_t _y);
  /// The same for a voxel in a border column, where a side neighbour may lie in
  /// the chunk beside, in the order the wakes are made; counts them in stats.
  [[gnu::noinline]] void WakeBesideBorder(WakeTargets& _targets, int32_t _voxelIndex, int32_t _y);
  /// Wakes a voxel of the chunk being applied.
  void WakeInChunk(int32_t _voxelIndex);
  /// Adds _key to wokenChunks unless _listed says it is there; then it is.
  void ListWoken(ChunkKey _key, bool& _listed);
  /// Wakes the neighbour of an applied voxel toward BorderSides[_side], in the
  /// chunk or in the chunk beside.
  void WakeSide(WakeTargets& _targets, int32_t _side, int32_t _voxelIndex);
  /// Out of line, so that the compiler inlines WakeSide and its common case, a
  /// neighbour inside the chunk.
  [[gnu::noinline]] void WakeBeyondBorder(WakeTargets& _targets, int32_t _side, int32_t _voxelIndex);
};
static_assert(sizeof(WaterSimulationApplyFlows) == 272);
static_assert(offsetof(WaterSimulationApplyFlows, chunkKeys) == 0x00);
static_assert(offsetof(WaterSimulationApplyFlows, settledChunks) == 0x10);
static_assert(offsetof(WaterSimulationApplyFlows, wokenChunks) == 0x18);
static_assert(offsetof(WaterSimulationApplyFlows, wokenChunksThreadIndex) == 0x20);
static_assert(offsetof(WaterSimulationApplyFlows, chunks) == 0x28);
static_assert(offsetof(WaterSimulationApplyFlows, chunkStats) == 0x38);
static_assert(offsetof(WaterSimulationApplyFlows, neighborCache) == 0x48);
static_assert(offsetof(WaterSimulationApplyFlows, stats) == 0xF8);

VOXELWATER_END
