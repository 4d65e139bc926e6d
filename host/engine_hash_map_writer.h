// The single writer of an engine map: finds and adds while no other thread adds
// (the collection and update jobs, a flows map in its owner's calculation, the
// host between jobs), removes, counts and clears.
#pragma once

#include <cstdint>
#include <cstring>

#include "host/allocator.h"
#include "host/build_namespace.h"
#include "host/engine_hash_map.h"

VOXELWATER_BEGIN

/// One writer and no concurrent add; growth goes through the allocator it is handed.
template <class Key, class Value>
class EngineHashMapWriter : public EngineHashMapView<Key, Value> {
  using View = EngineHashMapView<Key, Value>;
  using View::Bucket;
  using View::FreeList;
  using View::header_;
  using View::IsSlot;
  using View::ThreadIndexCount;

 public:
  using View::View;
  using View::FindSlot;
  using View::KeyAt;
  using View::UsedSlots;
  using View::ValueAt;

  /// Adds _key unless present, growing through _allocator when full.
  bool TryAdd(Key _key, const Value& _value, AllocatorHandle _allocator) {
    if (FindSlot(_key) >= 0) return false;
    Add(_key, _value, _allocator);
    return true;
  }

  /// Adds an entry even when _key is present (multi-map); returns its slot.
  int32_t Add(Key _key, const Value& _value, AllocatorHandle _allocator) {
    int32_t slot = TakeSlot();
    if (slot < 0) {
      Grow(_allocator);
      slot = TakeSlot();
    }
    Link(slot, _key, _value);
    return slot;
  }

  /// Adds the entries _entry(0) to _entry(_count - 1) (each a key and its value;
  /// keys absent from the map and from each other) in that order, with the slots,
  /// links and growth of Add for each; the arrays are read once per run of
  /// never-used slots instead of once per entry.
  template <class Entry>
  void AddAbsentKeys(int32_t _count, Entry&& _entry, AllocatorHandle _allocator) {
    for (int32_t k = 0; k < _count;) {
      if (*FreeList(0) >= 0 || header_->firstUnusedSlot >= header_->entryCapacity) {
        auto [key, value] = _entry(k++);
        AddOutOfLine(key, value, _allocator);
        continue;
      }
      Key* keys = static_cast<Key*>(header_->keys);
      Value* values = static_cast<Value*>(header_->values);
      int32_t* next = header_->next;
      int32_t* buckets = header_->buckets;
      const int32_t mask = header_->bucketMask;
      int32_t slot = header_->firstUnusedSlot;
      const int32_t room = header_->entryCapacity - slot;
      const int32_t end = slot + (room < _count - k ? room : _count - k);
      for (; slot < end; ++slot, ++k) {
        auto [key, value] = _entry(k);
        keys[slot] = key;
        values[slot] = value;
        int32_t bucket = KeyHash(key) & mask;
        next[slot] = buckets[bucket];
        buckets[bucket] = slot;
      }
      header_->firstUnusedSlot = slot;
    }
  }

  /// No readers either: the value of _key, which is first added with _initial when
  /// absent. Same result as Find, then Add when absent, with one chain walk.
  Value& FindOrAdd(Key _key, const Value& _initial, AllocatorHandle _allocator) {
    return ValueAt(FindOrAddSlot(_key, _initial, _allocator));
  }

  /// FindOrAdd's slot, which stays _key's while nothing is removed, also through growth.
  /// The walk is small enough to inline; the add is not.
  int32_t FindOrAddSlot(Key _key, const Value& _initial, AllocatorHandle _allocator) {
    if (header_->firstUnusedSlot > 0) {
      for (int32_t slot = header_->buckets[Bucket(_key)]; IsSlot(slot); slot = header_->next[slot])
        if (KeysEqual(KeyAt(slot), _key)) return slot;
    }
    return AddOutOfLine(_key, _initial, _allocator);
  }

  /// Add, kept out of line: the rare add of FindOrAdd, with its growth, stays out of
  /// its inlined walk, and so does AddAbsentKeys' add where a run of never-used
  /// slots ends.
  [[gnu::noinline]] int32_t AddOutOfLine(Key _key, const Value& _value, AllocatorHandle _allocator) {
    return Add(_key, _value, _allocator);
  }

  /// Unlinks _key and puts its slot on thread 0's free list.
  bool Remove(Key _key) {
    if (header_->firstUnusedSlot <= 0) return false;
    int32_t* link = &header_->buckets[Bucket(_key)];
    while (IsSlot(*link)) {
      int32_t slot = *link;
      if (KeysEqual(KeyAt(slot), _key)) {
        *link = header_->next[slot];
        header_->next[slot] = *FreeList(0);
        *FreeList(0) = slot;
        return true;
      }
      link = &header_->next[slot];
    }
    return false;
  }

  /// Every bucket, next link and free list -1, firstUnusedSlot 0. The whole arrays
  /// are reset: a map made elsewhere may hold anything in the links of slots it
  /// never handed out, and afterwards the map must read as freshly cleared.
  void Clear() {
    // The arrays and their lengths are read once: the writes are 32-bit, like the
    // header's counts, and would make the compiler read them again per element.
    int32_t* buckets = header_->buckets;
    int32_t* next = header_->next;
    const int32_t bucketCount = buckets != nullptr ? header_->bucketMask + 1 : 0;
    const int32_t capacity = header_->entryCapacity;
    for (int32_t bucket = 0; bucket < bucketCount; ++bucket) buckets[bucket] = -1;
    for (int32_t slot = 0; slot < capacity; ++slot) next[slot] = -1;
    for (int32_t thread = 0; thread < ThreadIndexCount(); ++thread) *FreeList(thread) = -1;
    header_->firstUnusedSlot = 0;
  }

  /// Empties a map this process made and has only added to since it was last
  /// emptied (no Remove, no concurrent add), in time proportional to its entries,
  /// leaving the memory Clear leaves: its chains run through the used slots alone,
  /// and every other bucket and link is -1 already. Returns the entries it held.
  int32_t ClearUsedSlots() {
    int32_t used = UsedSlots();
    if (used > 0) {
      // The arrays are read once: the writes below are 32-bit, like the header's counts.
      int32_t* buckets = header_->buckets;
      int32_t* next = header_->next;
      const Key* keys = static_cast<const Key*>(header_->keys);
      const int32_t mask = header_->bucketMask;
      // Once the map holds an entry per cache line of buckets, sweeping them all
      // writes no more lines than resetting each entry's bucket, and in order.
      if (used * BucketsPerEntryForASweep >= mask + 1) {
        for (int32_t bucket = 0; bucket <= mask; ++bucket) buckets[bucket] = -1;
      } else {
        for (int32_t slot = 0; slot < used; ++slot) buckets[KeyHash(keys[slot]) & mask] = -1;
      }
      for (int32_t slot = 0; slot < used; ++slot) next[slot] = -1;
    }
    header_->firstUnusedSlot = 0;
    return used;
  }

  /// Room for at least _capacity slots, every entry keeping its slot; a capacity
  /// beyond MaxCapacity is reported as the allocation failure it would be.
  void Reserve(AllocatorHandle _allocator, int64_t _capacity) {
    if (_capacity > header_->entryCapacity) Reallocate(_allocator, _capacity);
  }

 private:
  static constexpr int32_t BucketsPerEntryForASweep = 16;

  /// Fills _slot and puts it at the head of its bucket's chain.
  void Link(int32_t _slot, Key _key, const Value& _value) {
    KeyAt(_slot) = _key;
    ValueAt(_slot) = _value;
    int32_t bucket = Bucket(_key);
    header_->next[_slot] = header_->buckets[bucket];
    header_->buckets[bucket] = _slot;
  }

  int32_t PopFree(int32_t _thread) {
    int32_t* list = FreeList(_thread);
    int32_t slot = *list;
    if (slot >= 0) *list = header_->next[slot];
    return slot;
  }

  /// Thread 0's list, then a never-used slot, then the other lists.
  int32_t TakeSlot() {
    int32_t slot = PopFree(0);
    if (slot >= 0) return slot;
    if (header_->firstUnusedSlot < header_->entryCapacity) return header_->firstUnusedSlot++;
    for (int32_t thread = 1; thread < ThreadIndexCount(); ++thread)
      if ((slot = PopFree(thread)) >= 0) return slot;
    return -1;
  }

  /// Doubles the capacity (0 becomes 1); every entry keeps its slot.
  void Grow(AllocatorHandle _allocator) {
    Reallocate(_allocator, header_->entryCapacity == 0 ? 1 : int64_t{header_->entryCapacity} * 2);
  }

  void Reallocate(AllocatorHandle _allocator, int64_t _newCapacity) {
    int64_t bytes = View::BlockBytes(_newCapacity);
    if (_newCapacity > EngineHashMapMaxCapacity) ReportOutOfMemory(bytes);
    auto capacity = static_cast<int32_t>(_newCapacity);
    int32_t oldCapacity = header_->entryCapacity;
    auto buckets = static_cast<int32_t>(EngineHashMapBucketCountFor(capacity));
    // The block is whole cache lines, so it is asked for as lines: its size in
    // bytes can pass what a 32-bit item count holds.
    char* block = static_cast<char*>(
        AllocateThroughHandle(_allocator, static_cast<int32_t>(bytes / 64), 64, 64, TrackedLabel::IndexAndVersion));
    auto* values = reinterpret_cast<Value*>(block);
    auto* keys = reinterpret_cast<Key*>(block + EngineHashMapPad64(int64_t{capacity} * sizeof(Value)));
    auto* next = reinterpret_cast<int32_t*>(reinterpret_cast<char*>(keys) + EngineHashMapPad64(int64_t{capacity} * sizeof(Key)));
    auto* bucketHeads = reinterpret_cast<int32_t*>(reinterpret_cast<char*>(next) + EngineHashMapPad64(int64_t{capacity} * 4));
    if (oldCapacity > 0) {
      memcpy(values, header_->values, static_cast<size_t>(oldCapacity) * sizeof(Value));
      memcpy(keys, header_->keys, static_cast<size_t>(oldCapacity) * sizeof(Key));
      memcpy(next, header_->next, static_cast<size_t>(oldCapacity) * 4);
    }
    for (int32_t slot = oldCapacity; slot < capacity; ++slot) next[slot] = -1;
    for (int32_t bucket = 0; bucket < buckets; ++bucket) bucketHeads[bucket] = -1;
    for (int32_t bucket = 0; oldCapacity > 0 && bucket <= header_->bucketMask; ++bucket) {
      for (int32_t slot = header_->buckets[bucket]; IsSlot(slot); slot = header_->next[slot]) {
        int32_t to = KeyHash(keys[slot]) & (buckets - 1);
        next[slot] = bucketHeads[to];
        bucketHeads[to] = slot;
      }
    }
    void* oldBlock = header_->values;
    header_->values = values;
    header_->keys = keys;
    header_->next = next;
    header_->buckets = bucketHeads;
    header_->entryCapacity = capacity;
    header_->bucketMask = buckets - 1;
    if (header_->firstUnusedSlot > oldCapacity) header_->firstUnusedSlot = oldCapacity;
    if (oldBlock != nullptr) FreeThroughHandle(_allocator, oldBlock, 64, TrackedLabel::IndexAndVersion);
  }
};

VOXELWATER_END
