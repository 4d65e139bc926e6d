// The world's order of chunk keys, ascending by x, then z, and of changed voxels:
// digests, saved files and key listings all use it, so none depends on hash-map layout.
#pragma once

#include <algorithm>
#include <tuple>
#include <vector>

#include "host/engine_hash_map.h"
#include "water/chunk_key.h"
#include "water/water_neighbor_cache.h"

namespace voxelwater::world {

inline bool KeyLess(ChunkKey _a, ChunkKey _b) { return _a.x != _b.x ? _a.x < _b.x : _a.z < _b.z; }

/// Replaces _keys by the keys of a ChunkKey map or set, in the world's order.
template <class Value>
void ListSortedKeys(const EngineHashMapField& _map, std::vector<ChunkKey>& _keys) {
  EngineHashMapView<ChunkKey, Value> map(_map.header);
  _keys.clear();
  map.ForEachSlot([&](int32_t _slot) { _keys.push_back(map.KeyAt(_slot)); });
  std::sort(_keys.begin(), _keys.end(), KeyLess);
}

/// The keys of a ChunkKey map or set, in the world's order.
template <class Value>
std::vector<ChunkKey> SortedKeys(const EngineHashMapField& _map) {
  std::vector<ChunkKey> keys;
  ListSortedKeys<Value>(_map, keys);
  return keys;
}

/// A voxel the host recorded as changed: its chunk and its place in it.
struct ChangedVoxel {
  ChunkKey chunk;
  VoxelPosition position;
};

/// The change records (ChunkKey to a local VoxelPosition) by chunk, then y, z, x.
inline std::vector<ChangedVoxel> SortedChangedVoxels(const EngineHashMapField& _changedVoxels) {
  EngineHashMapView<ChunkKey, VoxelPosition> voxels(_changedVoxels.header);
  std::vector<ChangedVoxel> changes;
  voxels.ForEachSlot([&](int32_t _slot) { changes.push_back({voxels.KeyAt(_slot), voxels.ValueAt(_slot)}); });
  std::sort(changes.begin(), changes.end(), [](const ChangedVoxel& _a, const ChangedVoxel& _b) {
    if (!KeysEqual(_a.chunk, _b.chunk)) return KeyLess(_a.chunk, _b.chunk);
    return std::tie(_a.position.y, _a.position.z, _a.position.x) <
           std::tie(_b.position.y, _b.position.z, _b.position.x);
  });
  return changes;
}

}  // namespace voxelwater::world
