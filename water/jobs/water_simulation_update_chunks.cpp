// The chunk-set update job: settled chunks leave the active set, woken chunks turn
// their queued wakes into active bits and come back into it.
#include "water/jobs/water_simulation_update_chunks.h"

#include "host/engine_hash_map_writer.h"
#include "water/jobs/job_entries.h"
#include "water/water_data_handle.h"
#include "water/water_neighbor_cache.h"

VOXELWATER_BEGIN

namespace {
using ChunkKeySet = EngineHashMapWriter<ChunkKey, uint8_t>;

bool IsStoreEmpty(const EngineHashMapField& _chunks) {
  return _chunks.header == nullptr || _chunks.header->firstUnusedSlot <= 0;
}
}  // namespace

void RunUpdateChunks(void* _jobRecord) { static_cast<WaterSimulationUpdateChunks*>(_jobRecord)->Execute(); }

void WaterSimulationUpdateChunks::Execute() {
  if (IsStoreEmpty(chunks)) return;
  ChunkStore store(chunks.header);
  ChunkKeySet active(activeChunks.header);
  // Removal first: a chunk both settled and woken ends up active.
  for (int32_t i = 0; i < settledChunks->length; ++i) {
    ChunkKey key = settledChunks->elements[i];
    if (store.Find(key) != nullptr) active.Remove(key);
  }
  for (int32_t i = 0; i < wokenChunkKeysLength; ++i) {
    ChunkKey key = wokenChunkKeys[i];
    const WaterDataHandle* chunk = store.Find(key);
    if (chunk == nullptr) continue;
    int32_t count = BufferCount(chunk->pendingWakes);
    if (count <= 0) continue;
    const int32_t* wakes = chunk->pendingWakes.header->elements;
    for (int32_t e = 0; e < count; ++e) SetActive(chunk->activeVoxels, wakes[e]);
    EmptyBuffer(chunk->pendingWakes);
    active.TryAdd(key, 0, activeChunks.allocator);
  }
}

VOXELWATER_END
