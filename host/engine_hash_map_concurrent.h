// The concurrent add of an engine map: any number of workers add keys to one map
// inside a parallel job (wokenChunks), while lookups may run beside them. It never
// grows the map: the host sizes it before the job.
#pragma once

#include <cstdint>

#include <sched.h>

#include "host/build_namespace.h"
#include "host/engine_hash_map.h"
#include "host/engine_services.h"
#include "host/reserve_slots.h"

VOXELWATER_BEGIN

/// Adds from many threads at once, each with its own thread index; no single-writer
/// operation may run meanwhile.
template <class Key, class Value>
class EngineHashMapConcurrentAdd : public EngineHashMapView<Key, Value> {
  using View = EngineHashMapView<Key, Value>;
  using View::Bucket;
  using View::FindInChain;
  using View::FreeList;
  using View::header_;
  using View::LoadAcquire;
  using View::StoreRelaxed;
  using View::ThreadIndexCount;

 public:
  using View::View;
  using View::FindSlot;
  using View::KeyAt;
  using View::ValueAt;

  /// Adds from thread index _threadIndex; never grows. When no slot is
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

 private:
  static constexpr int32_t AtomicRefill = 16;
  static constexpr int32_t FullMapPatience = 1 << 12;

  static void Pause(int32_t _attempt) {
    if (_attempt < 64)
      __builtin_ia32_pause();
    else
      sched_yield();
  }

  /// Own list, then 16 never-used slots, then another thread's whole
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
      int32_t first = ReserveSlots(header_->firstUnusedSlot, AtomicRefill);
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
};

VOXELWATER_END
