#include "world/memory_use.h"

#include <bit>

#include "engine/native_collections.h"
#include "world/chunk_memory.h"

namespace voxelwater::world {
namespace {

/// A map grows by doubling from one slot, so it ends at the power of two that holds its entries.
int64_t GrownCapacity(int64_t _entries) { return static_cast<int64_t>(std::bit_ceil(static_cast<uint64_t>(_entries))); }

}  // namespace

int64_t ChunkBytes(int32_t _threadIndexCount) {
  return ChunkArraysBytes() + EngineHashMapHeaderBytes(_threadIndexCount);
}

int64_t MassSectionBytes() { return int64_t{VoxelsPerSection} * sizeof(int32_t); }

int64_t StateSectionBytes() { return int64_t{VoxelsPerSection} * sizeof(WaterVoxelState); }

int64_t ChangeRecordBytes(int64_t _changes) {
  return _changes > 0 ? ChangedVoxelMap::BlockBytes(GrownCapacity(_changes)) : 0;
}

int64_t ChangeRecordGrowthBytes(int64_t _changes) {
  return _changes > 1 ? ChangedVoxelMap::BlockBytes(GrownCapacity(_changes) / 2) : 0;
}

int64_t FlowsBytes(int64_t _entries) { return _entries > 0 ? FlowMap::BlockBytes(GrownCapacity(_entries)) : 0; }

int64_t MaxPendingChanges() { return ChangedVoxelMap::MaxCapacity; }

}  // namespace voxelwater::world
