// The world's order of chunk keys, ascending by x, then z: digests, saved files
// and key listings all use it, so none depends on hash-map layout.
#pragma once

#include <algorithm>
#include <vector>

#include "host/engine_hash_map.h"
#include "water/chunk_key.h"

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

}  // namespace voxelwater::world
