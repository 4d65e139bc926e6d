// The native collections the water jobs read, created and disposed in their fixed
// layouts through an allocator handle: maps and sets (the shared map code, whose
// creating and disposing is the engine's), the list of chunk keys, and the fixed
// buffers of the chunk records.
#pragma once

#include <cstdint>
#include <cstring>

#include "host/allocator.h"
#include "host/build_namespace.h"
#include "host/engine_hash_map.h"
#include "host/engine_hash_map_concurrent.h"
#include "host/engine_hash_map_writer.h"
#include "host/engine_services.h"
#include "host/native_list.h"
#include "water/chunk_key.h"
#include "water/unsafe_fixed_buffer.h"
#include "water/water_data_handle.h"
#include "water/water_neighbor_cache.h"

VOXELWATER_BEGIN

/// The handle the stand-in engine gives persistent collections (a tracked label).
inline constexpr AllocatorHandle PersistentAllocator{4, 0};

using ChunkKeySet = EngineHashMapWriter<ChunkKey, uint8_t>;
using ConcurrentChunkKeySet = EngineHashMapConcurrentAdd<ChunkKey, uint8_t>;
using FlowMap = EngineHashMapWriter<int32_t, int32_t>;
using ChangedVoxelMap = EngineHashMapWriter<ChunkKey, VoxelPosition>;
using ChunkStoreWriter = EngineHashMapWriter<ChunkKey, WaterDataHandle>;

/// Frees the map's block and header; the field is left empty.
template <class Key, class Value>
void DisposeMap(EngineHashMapField& _map) {
  if (_map.header == nullptr) return;
  if (_map.header->values != nullptr)
    FreeThroughHandle(_map.allocator, _map.header->values, 64, TrackedLabel::IndexAndVersion);
  FreeThroughHandle(_map.allocator, _map.header, 64, TrackedLabel::IndexAndVersion);
  _map.header = nullptr;
}

/// A new empty map of _capacity slots: the header, with a free list per thread
/// index, and the block, through _allocator.
template <class Key, class Value>
EngineHashMapField CreateMap(int32_t _capacity, AllocatorHandle _allocator = PersistentAllocator) {
  int32_t threads = Services().getThreadIndexCount();
  auto bytes = static_cast<size_t>(EngineHashMapHeaderBytes(threads));
  auto* header = static_cast<EngineHashMapHeader*>(
      AllocateThroughHandle(_allocator, static_cast<int32_t>(bytes), 1, 64, TrackedLabel::IndexAndVersion));
  memset(header, 0, bytes);
  auto* freeLists = reinterpret_cast<char*>(header) + sizeof(EngineHashMapHeader);
  for (int32_t thread = 0; thread < threads; ++thread)
    *reinterpret_cast<int32_t*>(freeLists + EngineHashMapFreeListStride * thread) = -1;
  EngineHashMapField map{header, _allocator, 0};
  try {
    EngineHashMapWriter<Key, Value>(header).Reserve(_allocator, _capacity);
  } catch (...) {
    DisposeMap<Key, Value>(map);
    throw;
  }
  return map;
}

/// Replaces _map by a new empty map of _capacity slots through its allocator. The
/// new map is made first, so that a failed allocation leaves _map as it was.
template <class Key, class Value>
void ReplaceMap(EngineHashMapField& _map, int32_t _capacity) {
  EngineHashMapField fresh = CreateMap<Key, Value>(_capacity, _map.allocator);
  DisposeMap<Key, Value>(_map);
  _map = fresh;
}

/// A list header and room for _capacity keys; length 0.
inline NativeListHeader<ChunkKey>* CreateKeyList(int32_t _capacity, AllocatorHandle _allocator = PersistentAllocator) {
  auto* list = static_cast<NativeListHeader<ChunkKey>*>(
      AllocateThroughHandle(_allocator, 1, sizeof(NativeListHeader<ChunkKey>), 16, TrackedLabel::IndexAndVersion));
  try {
    list->elements = static_cast<ChunkKey*>(
        AllocateThroughHandle(_allocator, _capacity, sizeof(ChunkKey), 16, TrackedLabel::IndexAndVersion));
  } catch (...) {
    FreeThroughHandle(_allocator, list, 16, TrackedLabel::IndexAndVersion);
    throw;
  }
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
