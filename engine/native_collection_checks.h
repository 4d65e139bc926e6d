// Checks of the native collections' own invariants, for the validation layer: the
// host runs them after each job when validation is on. Each names the first broken
// invariant, or answers nothing; the caller adds which collection and which job.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/engine_hash_map.h"
#include "host/native_list.h"

namespace voxelwater::engine {

/// Every slot the map has handed out is held exactly once, by a bucket chain or a
/// free list; chains and lists hold no other slot; a chained key lies in its hash's
/// bucket. A map whose adds lost or doubled a slot fails here long before it runs full.
template <class Key, class Value>
std::optional<std::string> MapSlotFault(const EngineHashMapHeader& _header, int32_t _threadIndexCount) {
  EngineHashMapView<Key, Value> map(const_cast<EngineHashMapHeader*>(&_header));
  const int32_t used = map.UsedSlots();
  std::vector<uint8_t> held(static_cast<size_t>(used), 0);
  // A chain or list in a loop comes back to a slot it holds, so the walks end.
  // _holder is "bucket " or "the free list of thread index ", and _index its number.
  auto hold = [&](int32_t _slot, const char* _holder, int32_t _index) -> std::optional<std::string> {
    bool unused = _slot >= used;
    if (!unused && held[static_cast<size_t>(_slot)]++ == 0) return std::nullopt;
    std::string holder = _holder + std::to_string(_index);
    if (unused)
      return holder + " holds slot " + std::to_string(_slot) + ", which was never handed out (" +
             std::to_string(used) + " were)";
    return "slot " + std::to_string(_slot) + " is held twice, the second time by " + holder;
  };
  if (_header.buckets == nullptr) return std::nullopt;  // never given room
  for (int32_t bucket = 0; bucket <= _header.bucketMask; ++bucket) {
    for (int32_t slot = _header.buckets[bucket]; slot >= 0; slot = _header.next[slot]) {
      if (auto fault = hold(slot, "bucket ", bucket)) return fault;
      if ((KeyHash(map.KeyAt(slot)) & _header.bucketMask) != bucket)
        return "slot " + std::to_string(slot) + " is chained in bucket " + std::to_string(bucket) +
               ", not in its key's bucket";
    }
  }
  for (int32_t thread = 0; thread < _threadIndexCount; ++thread) {
    const auto* list = reinterpret_cast<const int32_t*>(reinterpret_cast<const char*>(&_header) +
                                                        sizeof(EngineHashMapHeader) +
                                                        EngineHashMapFreeListStride * thread);
    for (int32_t slot = *list; slot >= 0; slot = _header.next[slot])
      if (auto fault = hold(slot, "the free list of thread index ", thread)) return fault;
  }
  for (int32_t slot = 0; slot < used; ++slot)
    if (held[static_cast<size_t>(slot)] == 0)
      return "slot " + std::to_string(slot) + " was handed out and is held by no chain and no free list";
  return std::nullopt;
}

/// A list's length lies within its capacity: the jobs' appends do not check it.
template <class Element>
std::optional<std::string> ListLengthFault(const NativeListHeader<Element>& _list) {
  if (0 <= _list.length && _list.length <= _list.capacity) return std::nullopt;
  return "length " + std::to_string(_list.length) + " lies outside its capacity " + std::to_string(_list.capacity);
}

}  // namespace voxelwater::engine
