// The native collections the water jobs read, created and disposed in their fixed
// layouts through an allocator handle: maps and sets (the shared map code), the
// list of chunk keys, and the fixed buffers of the chunk records.
#pragma once

#include <cstdint>
#include <cstring>

#include "host/allocator.h"
#include "host/build_namespace.h"
#include "host/engine_hash_map.h"
#include "host/native_list.h"
#include "water/chunk_key.h"
#include "water/unsafe_fixed_buffer.h"
#include "water/water_data_handle.h"
#include "water/water_neighbor_cache.h"

VOXELWATER_BEGIN

/// The handle the stand-in engine gives persistent collections (a tracked label).
inline constexpr AllocatorHandle PersistentAllocator{4, 0};

using ChunkKeySet = EngineHashMap<ChunkKey, uint8_t>;
using FlowMap = EngineHashMap<int32_t, int32_t>;
using ChangedVoxelMap = EngineHashMap<ChunkKey, VoxelPosition>;

template <class Key, class Value>
EngineHashMapField CreateMap(int32_t _capacity, AllocatorHandle _allocator = PersistentAllocator) {
  return {EngineHashMap<Key, Value>::Create(_allocator, _capacity), _allocator, 0};
}

template <class Key, class Value>
void DisposeMap(EngineHashMapField& _map) {
  EngineHashMap<Key, Value>::Dispose(_map.header, _map.allocator);
  _map.header = nullptr;
}

/// A list header and room for _capacity keys; length 0.
inline NativeListHeader<ChunkKey>* CreateKeyList(int32_t _capacity, AllocatorHandle _allocator = PersistentAllocator) {
  auto* list = static_cast<NativeListHeader<ChunkKey>*>(
      AllocateThroughHandle(_allocator, 1, sizeof(NativeListHeader<ChunkKey>), 16, TrackedLabel::IndexAndVersion));
  list->elements = static_cast<ChunkKey*>(
      AllocateThroughHandle(_allocator, _capacity, sizeof(ChunkKey), 16, TrackedLabel::IndexAndVersion));
  list->length = 0;
  list->capacity = _capacity;
  return list;
}

inline void DisposeKeyList(NativeListHeader<ChunkKey>*& _list, AllocatorHandle _allocator = PersistentAllocator) {
  if (_list == nullptr) return;
  FreeThroughHandle(_allocator, _list->elements, 16, TrackedLabel::IndexAndVersion);
  FreeThroughHandle(_allocator, _list, 16, TrackedLabel::IndexAndVersion);
  _list = nullptr;
}

/// A shared header and room for _capacity elements; count 0.
template <class Element>
UnsafeFixedBuffer<Element> CreateFixedBuffer(int32_t _capacity, AllocatorHandle _allocator = PersistentAllocator) {
  auto* header = static_cast<UnsafeFixedBufferHeader<Element>*>(AllocateThroughHandle(
      _allocator, 1, sizeof(UnsafeFixedBufferHeader<Element>), 16, TrackedLabel::IndexAndVersion));
  header->elements = static_cast<Element*>(AllocateThroughHandle(
      _allocator, _capacity > 0 ? _capacity : 0, sizeof(Element), 16, TrackedLabel::IndexAndVersion));
  header->count = 0;
  return {header, _capacity, 0};
}

template <class Element>
void DisposeFixedBuffer(UnsafeFixedBuffer<Element>& _buffer, AllocatorHandle _allocator = PersistentAllocator) {
  if (_buffer.header == nullptr) return;
  FreeThroughHandle(_allocator, _buffer.header->elements, 16, TrackedLabel::IndexAndVersion);
  FreeThroughHandle(_allocator, _buffer.header, 16, TrackedLabel::IndexAndVersion);
  _buffer.header = nullptr;
}

VOXELWATER_END
