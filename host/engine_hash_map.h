// The engine's parallel hash map, on its fixed memory layout: the chunk store, the
// flows maps, the chunk sets and the change records are all this map. The library
// and the stand-in engine share this one implementation.
//
// Layout: a header (below) followed by one 64-byte free-list head per thread index;
// one 64-byte-aligned block holds values, keys, next links and buckets in this
// order, each array padded to a multiple of 64 bytes. Slot i holds key i and value
// i; -1 ends a bucket chain and a free list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <sched.h>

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

/// A typed view of a map. Lookups may run beside TryAddAtomic; TryAdd, Add, Remove
/// and Clear need one writer and no readers.
template <class Key, class Value>
class EngineHashMap {
 public:
  explicit EngineHashMap(EngineHashMapHeader* _header) : header_(_header) {}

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

  /// One writer: adds _key unless present, growing through _allocator when full.
  bool TryAdd(Key _key, const Value& _value, AllocatorHandle _allocator) {
    if (FindSlot(_key) >= 0) return false;
    Add(_key, _value, _allocator);
    return true;
  }

  /// One writer: adds an entry even when _key is present (multi-map); returns its slot.
  int32_t Add(Key _key, const Value& _value, AllocatorHandle _allocator) {
    int32_t slot = TakeSlot();
    if (slot < 0) {
      Grow(_allocator);
      slot = TakeSlot();
    }
    Link(slot, _key, _value);
    return slot;
  }

  /// One writer: Add inlined where it takes a never-used slot (thread 0's free list
  /// empty, room left), the same slot and links as Add; otherwise Add out of line.
  int32_t AddInline(Key _key, const Value& _value, AllocatorHandle _allocator) {
    if (*FreeList(0) >= 0 || header_->firstUnusedSlot >= header_->entryCapacity)
      return AddOutOfLine(_key, _value, _allocator);
    int32_t slot = header_->firstUnusedSlot++;
    Link(slot, _key, _value);
    return slot;
  }

  /// One writer, no readers: the value of _key, which is first added with _initial
  /// when absent. Same result as Find, then Add when absent, with one chain walk.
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
  /// its inlined walk. Also for a writer that knows _key is absent.
  [[gnu::noinline]] int32_t AddOutOfLine(Key _key, const Value& _value, AllocatorHandle _allocator) {
    return Add(_key, _value, _allocator);
  }

  /// Concurrent add from thread index _threadIndex; never grows. When no slot is
  /// left anywhere it waits a while for a racing add of the same key to show, and
  /// only then reports the map full.
  bool TryAddAtomic(Key _key, const Value& _value, int32_t _threadIndex) {
    if (FindSlot(_key) >= 0) return false;
    int32_t slot = TakeSlotAtomic(_threadIndex);
    for (int32_t attempt = 0; slot < 0; ++attempt) {
      if (FindSlot(_key) >= 0) return false;
      if (attempt == FullMapPatience) AbortJob("System.InvalidOperationException", "Hash map is full");
      Pause(attempt);
      slot = TakeSlotAtomic(_threadIndex);
    }
    KeyAt(slot) = _key;
    ValueAt(slot) = _value;
    int32_t* bucket = &header_->buckets[Bucket(_key)];
    int32_t head = LoadAcquire(bucket);
    for (;;) {
      if (FindInChain(head, _key) >= 0) {
        PushFreeAtomic(_threadIndex, slot);
        return false;
      }
      StoreRelaxed(&header_->next[slot], head);
      if (__atomic_compare_exchange_n(bucket, &head, slot, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return true;
    }
  }

  /// One writer: unlinks _key and puts its slot on thread 0's free list.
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

  /// Every bucket, next link and free list -1, firstUnusedSlot 0. The whole arrays
  /// are reset: a map made elsewhere may hold anything in the links of slots it
  /// never handed out, and afterwards the map must read as freshly cleared.
  void Clear() {
    for (int32_t bucket = 0; bucket <= header_->bucketMask && header_->buckets != nullptr; ++bucket)
      header_->buckets[bucket] = -1;
    for (int32_t slot = 0; slot < header_->entryCapacity; ++slot) header_->next[slot] = -1;
    for (int32_t thread = 0; thread < ThreadIndexCount(); ++thread) *FreeList(thread) = -1;
    header_->firstUnusedSlot = 0;
  }

  /// Host side: empties a map this process made and has only added to (no Remove,
  /// no concurrent add), in time proportional to its entries. Such a map's chains
  /// run through used slots only and the links above them are still -1, so this
  /// leaves the same memory as Clear.
  void ClearUsedSlots() {
    int32_t used = UsedSlots();
    for (int32_t slot = 0; slot < used; ++slot) {
      header_->buckets[Bucket(KeyAt(slot))] = -1;
      header_->next[slot] = -1;
    }
    header_->firstUnusedSlot = 0;
  }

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

  /// Engine side: a new empty map of _capacity slots, header and block through _allocator.
  static EngineHashMapHeader* Create(AllocatorHandle _allocator, int32_t _capacity) {
    int32_t threads = ThreadIndexCount();
    auto* header = static_cast<EngineHashMapHeader*>(AllocateThroughHandle(
        _allocator, static_cast<int32_t>(EngineHashMapHeaderBytes(threads)), 1, 64, TrackedLabel::IndexAndVersion));
    memset(header, 0, static_cast<size_t>(EngineHashMapHeaderBytes(threads)));
    EngineHashMap map(header);
    for (int32_t thread = 0; thread < threads; ++thread) *map.FreeList(thread) = -1;
    if (_capacity > 0) map.Reallocate(_allocator, _capacity);
    return header;
  }

  /// Engine side: frees the block and the header.
  static void Dispose(EngineHashMapHeader* _header, AllocatorHandle _allocator) {
    if (_header == nullptr) return;
    if (_header->values != nullptr) FreeThroughHandle(_allocator, _header->values, 64, TrackedLabel::IndexAndVersion);
    FreeThroughHandle(_allocator, _header, 64, TrackedLabel::IndexAndVersion);
  }

  /// The most slots a map can have: its buckets, twice as many, still count in 32 bits.
  static constexpr int32_t MaxCapacity = 1 << 29;

  /// Bytes of the block for _capacity slots, also for a capacity beyond MaxCapacity.
  static int64_t BlockBytes(int64_t _capacity) {
    return Pad64(_capacity * int64_t{sizeof(Value)}) + Pad64(_capacity * int64_t{sizeof(Key)}) + Pad64(_capacity * 4) +
           Pad64(BucketCountFor(_capacity) * 4);
  }
  static int64_t BucketCountFor(int64_t _capacity) {
    int64_t buckets = 1;
    while (buckets < 2 * _capacity) buckets *= 2;
    return buckets;
  }

 private:
  static constexpr int32_t AtomicRefill = 16;
  static constexpr int32_t FullMapPatience = 1 << 12;

  static int64_t Pad64(int64_t _bytes) { return (_bytes + 63) & ~int64_t{63}; }
  static int32_t ThreadIndexCount() { return Services().getThreadIndexCount(); }
  static int32_t LoadAcquire(const int32_t* _p) { return __atomic_load_n(_p, __ATOMIC_ACQUIRE); }
  static void StoreRelaxed(int32_t* _p, int32_t _v) { __atomic_store_n(_p, _v, __ATOMIC_RELAXED); }
  static void Pause(int32_t _attempt) {
    if (_attempt < 64)
      __builtin_ia32_pause();
    else
      sched_yield();
  }

  int32_t Bucket(Key _key) const { return KeyHash(_key) & header_->bucketMask; }

  /// Fills _slot and puts it at the head of its bucket's chain.
  void Link(int32_t _slot, Key _key, const Value& _value) {
    KeyAt(_slot) = _key;
    ValueAt(_slot) = _value;
    int32_t bucket = Bucket(_key);
    header_->next[_slot] = header_->buckets[bucket];
    header_->buckets[bucket] = _slot;
  }
  bool IsSlot(int32_t _slot) const { return _slot >= 0 && _slot < header_->entryCapacity; }
  int32_t* FreeList(int32_t _thread) const {
    return reinterpret_cast<int32_t*>(reinterpret_cast<char*>(header_) + sizeof(EngineHashMapHeader) +
                                      EngineHashMapFreeListStride * _thread);
  }

  int32_t FindInChain(int32_t _slot, Key _key) const {
    while (IsSlot(_slot) && !KeysEqual(KeyAt(_slot), _key)) _slot = LoadAcquire(&header_->next[_slot]);
    return IsSlot(_slot) ? _slot : -1;
  }

  int32_t PopFree(int32_t _thread) {
    int32_t* list = FreeList(_thread);
    int32_t slot = *list;
    if (slot >= 0) *list = header_->next[slot];
    return slot;
  }

  /// One writer: thread 0's list, then a never-used slot, then the other lists.
  int32_t TakeSlot() {
    int32_t slot = PopFree(0);
    if (slot >= 0) return slot;
    if (header_->firstUnusedSlot < header_->entryCapacity) return header_->firstUnusedSlot++;
    for (int32_t thread = 1; thread < ThreadIndexCount(); ++thread)
      if ((slot = PopFree(thread)) >= 0) return slot;
    return -1;
  }

  /// Concurrent: own list, then 16 never-used slots, then another thread's whole
  /// list taken with one exchange, so a reused list head can never be mistaken.
  /// Only the owner ever pushes onto its own list.
  int32_t TakeSlotAtomic(int32_t _thread) {
    int32_t* own = FreeList(_thread);
    int32_t slot = LoadAcquire(own);
    while (slot >= 0) {
      int32_t rest = LoadAcquire(&header_->next[slot]);
      if (__atomic_compare_exchange_n(own, &slot, rest, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return slot;
    }
    int32_t capacity = header_->entryCapacity;
    if (__atomic_load_n(&header_->firstUnusedSlot, __ATOMIC_RELAXED) < capacity) {
      int32_t first = __atomic_fetch_add(&header_->firstUnusedSlot, AtomicRefill, __ATOMIC_ACQ_REL);
      if (first < capacity) {
        int32_t end = first + AtomicRefill < capacity ? first + AtomicRefill : capacity;
        for (int32_t s = first + 1; s < end; ++s) StoreRelaxed(&header_->next[s], s + 1 < end ? s + 1 : -1);
        if (first + 1 < end) __atomic_store_n(own, first + 1, __ATOMIC_RELEASE);
        return first;
      }
    }
    for (int32_t thread = 0; thread < ThreadIndexCount(); ++thread) {
      if (thread == _thread) continue;
      int32_t stolen = __atomic_exchange_n(FreeList(thread), -1, __ATOMIC_ACQ_REL);
      if (stolen >= 0) {
        int32_t rest = LoadAcquire(&header_->next[stolen]);
        if (rest >= 0) __atomic_store_n(own, rest, __ATOMIC_RELEASE);
        return stolen;
      }
    }
    return -1;
  }

  void PushFreeAtomic(int32_t _thread, int32_t _slot) {
    int32_t* own = FreeList(_thread);
    int32_t head = LoadAcquire(own);
    do {
      StoreRelaxed(&header_->next[_slot], head);
    } while (!__atomic_compare_exchange_n(own, &head, _slot, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
  }

  /// Doubles the capacity (0 becomes 1); every entry keeps its slot.
  void Grow(AllocatorHandle _allocator) {
    Reallocate(_allocator, header_->entryCapacity == 0 ? 1 : int64_t{header_->entryCapacity} * 2);
  }

  /// A capacity beyond MaxCapacity is reported as the allocation failure it would be.
  void Reallocate(AllocatorHandle _allocator, int64_t _newCapacity) {
    int64_t bytes = BlockBytes(_newCapacity);
    if (_newCapacity > MaxCapacity) ReportOutOfMemory(bytes);
    auto capacity = static_cast<int32_t>(_newCapacity);
    int32_t oldCapacity = header_->entryCapacity;
    auto buckets = static_cast<int32_t>(BucketCountFor(capacity));
    // The block is whole cache lines, so it is asked for as lines: its size in
    // bytes can pass what a 32-bit item count holds.
    char* block = static_cast<char*>(
        AllocateThroughHandle(_allocator, static_cast<int32_t>(bytes / 64), 64, 64, TrackedLabel::IndexAndVersion));
    auto* values = reinterpret_cast<Value*>(block);
    auto* keys = reinterpret_cast<Key*>(block + Pad64(int64_t{capacity} * sizeof(Value)));
    auto* next = reinterpret_cast<int32_t*>(reinterpret_cast<char*>(keys) + Pad64(int64_t{capacity} * sizeof(Key)));
    auto* bucketHeads = reinterpret_cast<int32_t*>(reinterpret_cast<char*>(next) + Pad64(int64_t{capacity} * 4));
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

  EngineHashMapHeader* header_;
};

VOXELWATER_END
