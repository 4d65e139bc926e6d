// WaterSimulationUpdateChunks: the chunk-set update job record (a single job).
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/build_namespace.h"
#include "host/engine_hash_map.h"
#include "host/native_list.h"
#include "water/chunk_key.h"

// Execute empties each woken chunk's pendingWakes and sets its active bits with plain writes, so
// no other worker may append to or drain those buffers while it runs.
VOXELWATER_BEGIN

struct WaterSimulationUpdateChunks {
  // A key listed twice does no harm: its second turn finds pendingWakes already empty and skips
  // the chunk.
  const ChunkKey* wokenChunkKeys;
  int32_t wokenChunkKeysLength;
  uint32_t hostData;
  const NativeListHeader<ChunkKey>* settledChunks;
  // Its allocator is handed to TryAdd when a woken chunk is put in.
  EngineHashMapField activeChunks;
  EngineHashMapField chunks;  ///< its allocator word is not read

  void Execute();
};
static_assert(sizeof(WaterSimulationUpdateChunks) == 56);
static_assert(offsetof(WaterSimulationUpdateChunks, wokenChunkKeys) == 0x00);
static_assert(offsetof(WaterSimulationUpdateChunks, wokenChunkKeysLength) == 0x08);
static_assert(offsetof(WaterSimulationUpdateChunks, settledChunks) == 0x10);
static_assert(offsetof(WaterSimulationUpdateChunks, activeChunks) == 0x18);
static_assert(offsetof(WaterSimulationUpdateChunks, chunks) == 0x28);

VOXELWATER_END
