// The world's total mass and its digest.
#include <algorithm>
#include <vector>

#include "world/chunk_memory.h"
#include "world/digest.h"
#include "world/host_jobs.h"
#include "world/key_order.h"
#include "world/world.h"

namespace voxelwater::world {
namespace {

/// Every voxel's value, section by section, whether the section has an array or one default.
template <class Value>
void AddLayerToDigest(Fnv1a64& _digest, const SectionedLayer<Value>& _layer) {
  for (int32_t section = 0; section < SectionsPerChunk; ++section) {
    const Value* values = _layer.Section(section);
    for (int32_t offset = 0; offset < VoxelsPerSection; ++offset)
      _digest.Add(values != nullptr ? values[offset] : _layer.Default(section));
  }
}

void AddChunkToDigest(Fnv1a64& _digest, ChunkKey _key, const WaterDataHandle& _chunk) {
  _digest.Add(_key.x);
  _digest.Add(_key.z);
  AddLayerToDigest(_digest, MassLayer(_chunk));
  AddLayerToDigest(_digest, StateLayer(_chunk));
  for (int32_t column = 0; column < VoxelsPerLayer; ++column) {
    const GroundWaterColumn& entry = _chunk.groundWaterColumns[column];
    _digest.Add(entry.hasGroundWater);
    _digest.Add(entry.groundWaterBottom);
    _digest.Add(entry.groundWaterTop);
  }
  for (int32_t w = 0; w < ActiveWordsPerChunk; ++w) _digest.Add(_chunk.activeVoxels[w]);
}

void AddKeysToDigest(Fnv1a64& _digest, const std::vector<ChunkKey>& _keys) {
  _digest.Add(static_cast<uint32_t>(_keys.size()));
  for (ChunkKey key : _keys) {
    _digest.Add(key.x);
    _digest.Add(key.z);
  }
}

/// How many voxels of _section lie in their column's ground-water layer.
int32_t LayerVoxelsInSection(const GroundWaterColumn* _columns, int32_t _section) {
  int32_t low = _section * 4, high = low + 3, count = 0;
  for (int32_t column = 0; column < VoxelsPerLayer; ++column) {
    const GroundWaterColumn& entry = _columns[column];
    if (entry.hasGroundWater == 0) continue;
    int32_t bottom = std::max<int32_t>(entry.groundWaterBottom, low);
    int32_t top = std::min<int32_t>(entry.groundWaterTop, high);
    if (bottom <= top) count += top - bottom + 1;
  }
  return count;
}

bool HasGroundWater(const GroundWaterColumn* _columns) {
  return std::any_of(_columns, _columns + VoxelsPerLayer,
                     [](const GroundWaterColumn& _entry) { return _entry.hasGroundWater != 0; });
}

/// Adds one chunk's masses; a section of one value costs no pass over its voxels.
void AddChunkMass(const WaterDataHandle& _chunk, WorldMass& _total) {
  bool groundWater = HasGroundWater(_chunk.groundWaterColumns);
  for (int32_t section = 0; section < SectionsPerChunk; ++section) {
    const int32_t* masses = _chunk.massSections[section];
    if (masses == nullptr) {
      int64_t uniform = _chunk.massSectionDefaults[section];
      int32_t inLayer = groundWater ? LayerVoxelsInSection(_chunk.groundWaterColumns, section) : 0;
      _total.insideGroundWater += uniform * inLayer;
      _total.outsideGroundWater += uniform * (VoxelsPerSection - inLayer);
      continue;
    }
    for (int32_t offset = 0; offset < VoxelsPerSection; ++offset) {
      int32_t v = section * VoxelsPerSection + offset;
      bool inLayer = groundWater && IsInGroundWaterLayer(_chunk.groundWaterColumns[ColumnIndex(v)], VoxelY(v));
      (inLayer ? _total.insideGroundWater : _total.outsideGroundWater) += masses[offset];
    }
  }
}

}  // namespace

uint64_t World::Digest() const {
  Fnv1a64 digest;
  std::vector<ChunkKey> keys = ChunkKeys();
  digest.Add(static_cast<uint32_t>(keys.size()));
  for (ChunkKey key : keys) AddChunkToDigest(digest, key, Handle(key));
  AddKeysToDigest(digest, ActiveChunks());
  AddKeysToDigest(digest, SortedKeys<uint8_t>(changedChunks_));
  std::vector<ChangedVoxel> changes = SortedChangedVoxels(changedVoxels_);
  digest.Add(static_cast<uint32_t>(changes.size()));
  for (const auto& [key, position] : changes) {
    digest.Add(key.x);
    digest.Add(key.z);
    digest.Add(position.x);
    digest.Add(position.y);
    digest.Add(position.z);
  }
  return digest.Value();
}

WorldMass World::TotalMass() const {
  // Weighed on the workers, whose caches hold the masses the steps wrote: read on
  // this thread, the lines would move to its core, and the next step's workers
  // would wait for every one of them again (the flow application ran at half speed).
  std::vector<ChunkKey> keys = ChunkKeys();
  std::vector<WorldMass> chunkMasses(keys.size());
  ForEachOnWorkers(*engine_, static_cast<int32_t>(keys.size()), options_.workerCount,
                   [&](int32_t _i) { AddChunkMass(Handle(keys[_i]), chunkMasses[_i]); });
  WorldMass total;
  for (const WorldMass& mass : chunkMasses) {
    total.outsideGroundWater += mass.outsideGroundWater;
    total.insideGroundWater += mass.insideGroundWater;
  }
  return total;
}

}  // namespace voxelwater::world
