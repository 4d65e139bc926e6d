// The concurrent add of an engine map: any number of workers add keys to one map
// inside a parallel job (wokenChunks), while lookups may run beside them. It never
// grows the map: the host sizes it before the job for all the keys it can receive.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "host/build_namespace.h"
#include "host/engine_hash_map.h"
#include "host/engine_services.h"
#include "host/reserve_slots.h"
#include "host/schedule_perturbation.h"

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

  /// Adds from thread index _threadIndex; never grows. In a map with a slot for
  /// every distinct key added it finds one however the threads are scheduled; only
  /// a map whose every slot is linked, its key not among them, aborts the job with
  /// "Hash map is full".
  bool TryAddAtomic(Key _key, const Value& _value, int32_t _threadIndex) {
    if (FindSlot(_key) >= 0) return false;
    int32_t slot = TakeSlotAtomic(_threadIndex);
    while (slot < 0) {
      if (FindSlotInOrder(_key) >= 0) return false;
      if (EverySlotLinked()) {
        // Another thread may have linked _key after the look above.
        if (FindSlotInOrder(_key) >= 0) return false;
        AbortJob("System.InvalidOperationException", "Hash map is full");
      }
      // A slot that is neither linked nor listed is in another thread's hand, a
      // refill's, a stolen list's or an add's, which lists or links it next.
      PerturbSchedule(SchedulePoint::MapSlotAwaited);
      std::this_thread::yield();
      slot = TakeSlotAtomic(_threadIndex);
    }
    PerturbSchedule(SchedulePoint::MapSlotHeld);
    KeyAt(slot) = _key;
    ValueAt(slot) = _value;
    int32_t* bucket = &header_->buckets[Bucket(_key)];
    int32_t head = LoadAcquire(bucket);
    for (;;) {
      if (FindInChain(head, _key) >= 0) {
        PerturbSchedule(SchedulePoint::MapSlotHeld);
        PushFreeAtomic(_threadIndex, slot);
        return false;
      }
      StoreRelaxed(&header_->next[slot], head);
      if (__atomic_compare_exchange_n(bucket, &head, slot, false, __ATOMIC_SEQ_CST, __ATOMIC_ACQUIRE)) return true;
    }
  }

  /// The never-used slots one refill of a concurrent add claims at once.
  static constexpr int32_t AtomicRefill = 16;

 private:
  /// Every step of the concurrent protocol that moves a slot between threads is
  /// sequentially consistent, so that the count of slots in docs/architecture.md
  /// holds at every point of one order of them; on x86-64 this costs nothing.
  static int32_t LoadInOrder(const int32_t* _p) { return __atomic_load_n(_p, __ATOMIC_SEQ_CST); }
  static void StoreInOrder(int32_t* _p, int32_t _v) { __atomic_store_n(_p, _v, __ATOMIC_SEQ_CST); }

  /// Whether a walk of every chain counts all entryCapacity slots. Nothing unlinks
  /// during a job, so the count is a lower bound while adds run, and a full one is
  /// final: no slot is left to list or to take.
  bool EverySlotLinked() const {
    const int32_t capacity = header_->entryCapacity;
    int32_t linked = 0;
    for (int32_t bucket = 0; bucket <= header_->bucketMask && linked < capacity; ++bucket)
      for (int32_t slot = LoadInOrder(&header_->buckets[bucket]); 0 <= slot && slot < capacity && linked < capacity;
           slot = LoadAcquire(&header_->next[slot]))
        ++linked;
    return linked >= capacity;
  }

  /// FindSlot for a concurrent add that found no slot, ordered after its failed take.
  int32_t FindSlotInOrder(Key _key) const {
    if (LoadInOrder(&header_->firstUnusedSlot) <= 0) return -1;
    return FindInChain(LoadInOrder(&header_->buckets[Bucket(_key)]), _key);
  }

  /// Own list, then 16 never-used slots, then another thread's whole
  /// list taken with one exchange, so a reused list head can never be mistaken.
  /// Only the owner ever pushes onto its own list.
  int32_t TakeSlotAtomic(int32_t _thread) {
    int32_t* own = FreeList(_thread);
    int32_t slot = LoadAcquire(own);
    while (slot >= 0) {
      int32_t rest = LoadAcquire(&header_->next[slot]);
      PerturbSchedule(SchedulePoint::MapFreeListPop);
      if (__atomic_compare_exchange_n(own, &slot, rest, false, __ATOMIC_SEQ_CST, __ATOMIC_ACQUIRE)) return slot;
    }
    int32_t capacity = header_->entryCapacity;
    if (LoadInOrder(&header_->firstUnusedSlot) < capacity) {
      int32_t first = ReserveSlots(header_->firstUnusedSlot, AtomicRefill, std::memory_order_seq_cst);
      if (first < capacity) {
        PerturbSchedule(SchedulePoint::MapRefillClaimed);
        int32_t end = first + AtomicRefill < capacity ? first + AtomicRefill : capacity;
        for (int32_t s = first + 1; s < end; ++s) StoreRelaxed(&header_->next[s], s + 1 < end ? s + 1 : -1);
        if (first + 1 < end) StoreInOrder(own, first + 1);
        return first;
      }
    }
    for (int32_t thread = 0; thread < ThreadIndexCount(); ++thread) {
      if (thread == _thread) continue;
      PerturbSchedule(SchedulePoint::MapSteal);
      int32_t stolen = __atomic_exchange_n(FreeList(thread), -1, __ATOMIC_SEQ_CST);
      if (stolen >= 0) {
        PerturbSchedule(SchedulePoint::MapStolen);
        int32_t rest = LoadAcquire(&header_->next[stolen]);
        if (rest >= 0) StoreInOrder(own, rest);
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
    } while (!__atomic_compare_exchange_n(own, &head, _slot, false, __ATOMIC_SEQ_CST, __ATOMIC_ACQUIRE));
  }
};

VOXELWATER_END
