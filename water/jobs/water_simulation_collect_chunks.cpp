// The active-chunk collection job: turns the host's changed voxels into active
// voxels, empties the change records, and widens the active set by one ring of
// existing neighbour chunks.
#include "water/jobs/water_simulation_collect_chunks.h"

#include "host/allocator.h"
#include "host/engine_hash_map_writer.h"
#include "host/engine_services.h"
#include "water/jobs/job_entries.h"
#include "water/water_data_handle.h"

VOXELWATER_BEGIN

namespace {
using ChunkKeySet = EngineHashMapWriter<ChunkKey, uint8_t>;
/// The change records: the values of changedChunks are never read.
using ChangedChunkMap = EngineHashMapWriter<ChunkKey, uint8_t>;
using ChangedVoxelMap = EngineHashMapWriter<ChunkKey, VoxelPosition>;

}  // namespace

void RunCollectChunks(void* _jobRecord) { static_cast<WaterSimulationCollectChunks*>(_jobRecord)->Execute(); }

void WaterSimulationCollectChunks::Execute() {
  neighborCache.Construct(chunks);
  ChangedChunkMap(changedChunks.header).ForEachSlot([&](int32_t _slot) {
    ChunkKey key = ChangedChunkMap(changedChunks.header).KeyAt(_slot);
    if (const WaterDataHandle* stored = neighborCache.StoredHandle(key)) ActivateChangedVoxels(key, *stored);
  });
  ChangedChunkMap(changedChunks.header).Clear();
  ChangedVoxelMap(changedVoxels.header).Clear();
  WidenByOneRing();
}

void WaterSimulationCollectChunks::ActivateChangedVoxels(ChunkKey _key, const WaterDataHandle& _chunk) {
  neighborCache.SetCenter(_key);
  ChangedVoxelMap voxels(changedVoxels.header);
  for (int32_t slot = voxels.FindSlot(_key); slot >= 0; slot = voxels.NextSlot(_key, slot)) {
    VoxelPosition position = voxels.ValueAt(slot);
    int32_t index = VoxelIndex(position.x, position.y, position.z);
    SetActive(_chunk.activeVoxels, index);
    neighborCache.voxelPosition = position;
    WakeNeighbor(WaterNeighborCacheNative::X_NEG);
    WakeNeighbor(WaterNeighborCacheNative::X_POS);
    if (position.y + 1 <= ChunkHeight - 1) SetActive(neighborCache.centerData.activeVoxels, index + VoxelsPerLayer);
    if (position.y - 1 >= 0) SetActive(neighborCache.centerData.activeVoxels, index - VoxelsPerLayer);
    WakeNeighbor(WaterNeighborCacheNative::Z_NEG);
    WakeNeighbor(WaterNeighborCacheNative::Z_POS);
  }
  ChunkKeySet(activeChunks.header).TryAdd(_key, 0, activeChunks.allocator);
}

void WaterSimulationCollectChunks::WakeNeighbor(XZOffset _xzOffset) {
  NeighborVoxel neighbor = neighborCache.ResolveNeighbor(_xzOffset);
  if (neighbor.found) SetActive(neighbor.handle->activeVoxels, VoxelIndex(neighbor.x, neighbor.y, neighbor.z));
}

void WaterSimulationCollectChunks::WidenByOneRing() {
  ChunkKeySet active(activeChunks.header);
  int32_t count = active.Count();
  // A snapshot, so that the keys added below are not widened in the same run. It
  // lives until the engine's end of frame.
  int64_t bytes = int64_t{count} * sizeof(ChunkKey);
  auto* snapshot = static_cast<ChunkKey*>(Services().mallocTracked(bytes, 4, TempAllocatorLabel, 0));
  if (snapshot == nullptr) ReportOutOfMemory(bytes);
  int32_t stored = 0;
  active.ForEachSlot([&](int32_t _slot) {
    if (stored < count) snapshot[stored++] = active.KeyAt(_slot);
  });
  for (int32_t i = 0; i < stored; ++i) {
    ChunkKey key = snapshot[i];
    const ChunkKey ring[4] = {OffsetKey(key, 1, 0), OffsetKey(key, -1, 0), OffsetKey(key, 0, 1), OffsetKey(key, 0, -1)};
    // Most neighbours of an active chunk are active already: asking the set first
    // spares them the store lookup, and the adds are the same.
    for (ChunkKey neighbor : ring)
      if (active.Find(neighbor) == nullptr && neighborCache.StoredHandle(neighbor) != nullptr)
        active.TryAdd(neighbor, 0, activeChunks.allocator);
  }
}

VOXELWATER_END
