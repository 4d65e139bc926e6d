// The engine's parallel hash map, on its fixed memory layout: the chunk store, the
// flows maps, the chunk sets and the change records are all this map. This header
// holds the layout and the lookups every phase may make; the writes come in two
// kinds, each with a type of its own: the single writer's (engine_hash_map_writer.h:
// the collection and update jobs and the host between jobs) and the concurrent add
// (engine_hash_map_concurrent.h: inside parallel jobs). Creating and disposing a
// map is the engine's (engine/native_collections.h).
//
// Layout: a header (below) followed by one 64-byte free-list head per thread index;
// one 64-byte-aligned block holds values, keys, next links and buckets in this
// order, each array padded to a multiple of 64 bytes. Slot i holds key i and value
// i; -1 ends a bucket chain and a free list.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/allocator.h"
#include "host/build_namespace.h"
#include "host/engine_services.h"

namespace voxelwater {

struct EngineHashMapHeader {
  void* values;
  void* keys;
  int32_t* next;
  int32_t* buckets;
  int32_t entryCapacity;
  int32_t bucketMask;  ///< bucket count - 1, a power of two
  int32_t firstUnusedSlot;
  uint8_t reserved[20];
};
static_assert(sizeof(EngineHashMapHeader) == 64);
static_assert(offsetof(EngineHashMapHeader, values) == 0);
static_assert(offsetof(EngineHashMapHeader, keys) == 8);
static_assert(offsetof(EngineHashMapHeader, next) == 16);
static_assert(offsetof(EngineHashMapHeader, buckets) == 24);
static_assert(offsetof(EngineHashMapHeader, entryCapacity) == 32);
static_assert(offsetof(EngineHashMapHeader, bucketMask) == 36);
static_assert(offsetof(EngineHashMapHeader, firstUnusedSlot) == 40);

/// The free-list head of thread index t lies at 64 + 64 * t from the header.
inline constexpr int32_t EngineHashMapFreeListStride = 64;

/// A map as job records and chunk records hold it.
struct EngineHashMapField {
  EngineHashMapHeader* header;
  AllocatorHandle allocator;
  uint32_t padding;
};
static_assert(sizeof(EngineHashMapField) == 16);
static_assert(offsetof(EngineHashMapField, header) == 0);
static_assert(offsetof(EngineHashMapField, allocator) == 8);

}  // namespace voxelwater

VOXELWATER_BEGIN

/// A 32-bit key is its own hash. Other key types bring KeyHash and KeysEqual
/// beside their own definition.
inline int32_t KeyHash(int32_t _key) { return _key; }
inline bool KeysEqual(int32_t _a, int32_t _b) { return _a == _b; }

inline int64_t EngineHashMapHeaderBytes(int32_t _threadIndexCount) {
  return sizeof(EngineHashMapHeader) + int64_t{EngineHashMapFreeListStride} * _threadIndexCount;
}

/// The most slots a map can have: its buckets, twice as many, still count in 32 bits.
inline constexpr int32_t EngineHashMapMaxCapacity = 1 << 29;

inline int64_t EngineHashMapPad64(int64_t _bytes) { return (_bytes + 63) & ~int64_t{63}; }

inline int64_t EngineHashMapBucketCountFor(int64_t _capacity) {
  int64_t buckets = 1;
  while (buckets < 2 * _capacity) buckets *= 2;
  return buckets;
}

/// A typed view of a map: its layout and its lookups, which may run beside a
/// concurrent add. The writes are EngineHashMapWriter's and EngineHashMapConcurrentAdd's.
template <class Key, class Value>
class EngineHashMapView {
 public:
  explicit EngineHashMapView(EngineHashMapHeader* _header) : header_(_header) {}

  EngineHashMapHeader* Header() const { return header_; }
  Key& KeyAt(int32_t _slot) const { return static_cast<Key*>(header_->keys)[_slot]; }
  Value& ValueAt(int32_t _slot) const { return static_cast<Value*>(header_->values)[_slot]; }

  /// The slot holding _key, or -1.
  int32_t FindSlot(Key _key) const {
    // Relaxed: a concurrent add may be refilling its free list from this counter.
    if (__atomic_load_n(&header_->firstUnusedSlot, __ATOMIC_RELAXED) <= 0) return -1;
    return FindInChain(LoadAcquire(&header_->buckets[Bucket(_key)]), _key);
  }
  Value* Find(Key _key) const {
    int32_t slot = FindSlot(_key);
    return slot >= 0 ? &ValueAt(slot) : nullptr;
  }
  /// Multi-map: the next slot after _slot in its chain that holds _key, or -1.
  int32_t NextSlot(Key _key, int32_t _slot) const { return FindInChain(LoadAcquire(&header_->next[_slot]), _key); }

  /// Visits every slot, buckets ascending, each chain from its head. The visitor
  /// must not add to this map. The arrays are read once: a visitor that writes
  /// other 32-bit data would otherwise make the compiler read them again per slot.
  template <class Visit>
  void ForEachSlot(Visit&& _visit) const {
    if (header_ == nullptr || header_->firstUnusedSlot <= 0) return;
    const int32_t* buckets = header_->buckets;
    const int32_t* next = header_->next;
    const auto capacity = static_cast<uint32_t>(header_->entryCapacity);
    const int32_t bucketCount = header_->bucketMask + 1;
    for (int32_t bucket = 0; bucket < bucketCount; ++bucket)
      for (int32_t slot = buckets[bucket]; static_cast<uint32_t>(slot) < capacity; slot = next[slot]) _visit(slot);
  }

  /// ForEachSlot, handing the visitor each entry's key and value.
  template <class Visit>
  void ForEachEntry(Visit&& _visit) const {
    if (header_ == nullptr) return;
    const Key* keys = static_cast<const Key*>(header_->keys);
    const Value* values = static_cast<const Value*>(header_->values);
    ForEachSlot([&](int32_t _slot) { _visit(keys[_slot], values[_slot]); });
  }

  bool IsEmpty() const {
    if (header_ == nullptr || header_->firstUnusedSlot <= 0) return true;
    for (int32_t bucket = 0; bucket <= header_->bucketMask; ++bucket)
      if (header_->buckets[bucket] != -1) return false;
    return true;
  }

  /// Entries, with no add running: the slots handed out less those on free lists.
  int32_t Count() const {
    int32_t count = UsedSlots();
    for (int32_t thread = 0; thread < ThreadIndexCount(); ++thread)
      for (int32_t slot = *FreeList(thread); IsSlot(slot); slot = header_->next[slot]) --count;
    return count;
  }

  /// min(firstUnusedSlot, entryCapacity): slots ever handed out.
  int32_t UsedSlots() const {
    return header_->firstUnusedSlot < header_->entryCapacity ? header_->firstUnusedSlot : header_->entryCapacity;
  }

  /// Bytes of the block for _capacity slots, also for a capacity beyond the most a map can have.
  static int64_t BlockBytes(int64_t _capacity) {
    return EngineHashMapPad64(_capacity * int64_t{sizeof(Value)}) + EngineHashMapPad64(_capacity * int64_t{sizeof(Key)}) +
           EngineHashMapPad64(_capacity * 4) + EngineHashMapPad64(EngineHashMapBucketCountFor(_capacity) * 4);
  }
  static constexpr int32_t MaxCapacity = EngineHashMapMaxCapacity;

 protected:
  static int32_t ThreadIndexCount() { return Services().getThreadIndexCount(); }
  static int32_t LoadAcquire(const int32_t* _p) { return __atomic_load_n(_p, __ATOMIC_ACQUIRE); }
  static void StoreRelaxed(int32_t* _p, int32_t _v) { __atomic_store_n(_p, _v, __ATOMIC_RELAXED); }

  int32_t Bucket(Key _key) const { return KeyHash(_key) & header_->bucketMask; }
  bool IsSlot(int32_t _slot) const { return _slot >= 0 && _slot < header_->entryCapacity; }
  int32_t* FreeList(int32_t _thread) const {
    return reinterpret_cast<int32_t*>(reinterpret_cast<char*>(header_) + sizeof(EngineHashMapHeader) +
                                      EngineHashMapFreeListStride * _thread);
  }
  int32_t FindInChain(int32_t _slot, Key _key) const {
    while (IsSlot(_slot) && !KeysEqual(KeyAt(_slot), _key)) _slot = LoadAcquire(&header_->next[_slot]);
    return IsSlot(_slot) ? _slot : -1;
  }

  EngineHashMapHeader* header_;
};

VOXELWATER_END
