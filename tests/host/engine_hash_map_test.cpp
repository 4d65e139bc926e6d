// The engine hash map on its fixed layout: growth, slots, free lists, enumeration,
// and the concurrent add racing for the last slots.
#include "host/engine_hash_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "engine/native_collections.h"
#include "engine/schedule_perturbation.h"
#include "tests/support/engine_fixture.h"
#include "water/chunk_key.h"

namespace voxelwater {
namespace {

using testing::EngineTest;

class EngineHashMapTest : public EngineTest {
 protected:
  void TearDown() override {
    for (EngineHashMapField& map : maps_) DisposeMap<int32_t, int32_t>(map);
    EngineTest::TearDown();
  }
  FlowMap NewMap(int32_t _capacity = 0) {
    maps_.push_back(CreateMap<int32_t, int32_t>(_capacity));
    return FlowMap(maps_.back().header);
  }
  std::vector<EngineHashMapField> maps_;
};

int64_t Pad64(int64_t _bytes) { return (_bytes + 63) / 64 * 64; }

TEST_F(EngineHashMapTest, GrowsByDoublingWithBucketsTwiceTheCapacity) {
  FlowMap map = NewMap();
  const int32_t expectedCapacity[] = {1, 2, 4, 4, 8, 8, 8, 8, 16};
  for (int32_t key = 0; key < 9; ++key) {
    ASSERT_TRUE(map.TryAdd(key * 7, key, PersistentAllocator));
    const EngineHashMapHeader& header = *map.Header();
    int32_t capacity = expectedCapacity[key];
    EXPECT_EQ(header.entryCapacity, capacity);
    EXPECT_EQ(header.bucketMask + 1, capacity == 1 ? 2 : 2 * capacity);
    // One block: values, keys, next, buckets, each padded to 64 bytes.
    auto* block = static_cast<char*>(header.values);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u);
    EXPECT_EQ(static_cast<char*>(header.keys), block + Pad64(capacity * 4));
    EXPECT_EQ(reinterpret_cast<char*>(header.next), block + 2 * Pad64(capacity * 4));
    EXPECT_EQ(reinterpret_cast<char*>(header.buckets), block + 3 * Pad64(capacity * 4));
  }
  for (int32_t key = 0; key < 9; ++key) {
    ASSERT_NE(map.Find(key * 7), nullptr);
    EXPECT_EQ(*map.Find(key * 7), key);
    EXPECT_EQ(map.KeyAt(key), key * 7) << "growth keeps every entry in its slot";
  }
  EXPECT_FALSE(map.TryAdd(14, 99, PersistentAllocator));
  EXPECT_EQ(*map.Find(14), 2);
  EXPECT_EQ(map.Count(), 9);
}

/// What an allocation failure on the host's thread says, or "" when none was thrown.
template <class Run>
std::string OutOfMemoryMessage(Run&& _run) {
  try {
    _run();
  } catch (const engine::OutOfMemory& _error) {
    return _error.what();
  }
  return "";
}

// A map's block can pass 2 GiB before its slots pass 32 bits: the change records of
// 2^25 + 1 voxels grow to 2^26 slots, a block of 2^31 bytes. Growth asks for it whole,
// and a block the map cannot index is refused as the allocation it would be; on the
// host's thread either failure is thrown for the host to handle.
TEST_F(EngineHashMapTest, BlocksBeyond32BitSizesAreAskedForWholeOrRefusedAsAllocationFailures) {
  constexpr int64_t GiB = int64_t{1} << 30;
  EXPECT_EQ(ChangedVoxelMap::BlockBytes(1 << 26), 2 * GiB);
  const int64_t blocks = Engine().LiveAllocations();
  Engine().FailNextAllocation(std::nullopt, GiB);
  EXPECT_EQ(OutOfMemoryMessage([] { CreateMap<ChunkKey, VoxelPosition>(1 << 26); }),
            "Allocation of 2147483648 bytes failed");
  // 2^30 slots would need 2^31 buckets; nothing is asked of the allocator.
  EXPECT_EQ(OutOfMemoryMessage([] { CreateMap<int32_t, int32_t>(1 << 30); }),
            "Allocation of 21474836480 bytes failed");
  EXPECT_EQ(Engine().LiveAllocations(), blocks) << "a map that could not be made left its header behind";
}

TEST_F(EngineHashMapTest, RemovedSlotIsReusedFirst) {
  FlowMap map = NewMap(8);
  for (int32_t key = 0; key < 5; ++key) map.TryAdd(key, key, PersistentAllocator);
  ASSERT_TRUE(map.Remove(2));
  EXPECT_FALSE(map.Remove(2));
  EXPECT_EQ(map.Find(2), nullptr);
  EXPECT_EQ(map.Count(), 4) << "Count subtracts the free list";
  ASSERT_TRUE(map.TryAdd(40, 1, PersistentAllocator));
  EXPECT_EQ(map.FindSlot(40), 2);
  EXPECT_EQ(map.Header()->firstUnusedSlot, 5);
  EXPECT_EQ(map.Count(), 5);
}

TEST_F(EngineHashMapTest, EnumeratesBucketsAscendingNewestFirstInAChain) {
  FlowMap map = NewMap(4);  // 8 buckets: keys 1, 9 and 17 share bucket 1
  for (int32_t key : {9, 3, 1, 17}) map.TryAdd(key, 0, PersistentAllocator);
  std::vector<int32_t> order;
  map.ForEachSlot([&](int32_t _slot) { order.push_back(map.KeyAt(_slot)); });
  EXPECT_EQ(order, (std::vector<int32_t>{17, 1, 9, 3}));
}

TEST_F(EngineHashMapTest, ClearAndEmptiness) {
  FlowMap map = NewMap(4);
  EXPECT_TRUE(map.IsEmpty());
  for (int32_t key : {5, 6}) map.TryAdd(key, 0, PersistentAllocator);
  map.Remove(5);
  EXPECT_FALSE(map.IsEmpty());
  map.Remove(6);
  EXPECT_TRUE(map.IsEmpty()) << "every bucket -1 even with used slots";
  map.Clear();
  EXPECT_EQ(map.Header()->firstUnusedSlot, 0);
  EXPECT_EQ(map.Count(), 0);
  map.TryAdd(7, 1, PersistentAllocator);
  EXPECT_EQ(map.FindSlot(7), 0) << "Clear empties the free lists too";
}

void ExpectSameMemory(const FlowMap& _a, const FlowMap& _b) {
  const EngineHashMapHeader& a = *_a.Header();
  const EngineHashMapHeader& b = *_b.Header();
  ASSERT_EQ(a.entryCapacity, b.entryCapacity);
  ASSERT_EQ(a.bucketMask, b.bucketMask);
  EXPECT_EQ(a.firstUnusedSlot, b.firstUnusedSlot);
  for (int32_t slot = 0; slot < a.entryCapacity; ++slot) {
    EXPECT_EQ(a.next[slot], b.next[slot]) << slot;
    if (slot >= _a.UsedSlots()) continue;
    EXPECT_EQ(_a.KeyAt(slot), _b.KeyAt(slot)) << slot;
    EXPECT_EQ(_a.ValueAt(slot), _b.ValueAt(slot)) << slot;
  }
  for (int32_t bucket = 0; bucket <= a.bucketMask; ++bucket) EXPECT_EQ(a.buckets[bucket], b.buckets[bucket]) << bucket;
}

// A map of 1024 slots has 2048 buckets: with few entries ClearUsedSlots resets
// their buckets one by one, with many it sweeps them all; either way it leaves the
// memory Clear leaves, and the map takes its next key in slot 0.
TEST_F(EngineHashMapTest, ClearUsedSlotsLeavesWhatClearLeaves) {
  for (int32_t entries : {3, 100, 1000}) {
    FlowMap emptied = NewMap(1024);
    FlowMap cleared = NewMap(1024);
    for (FlowMap* map : {&emptied, &cleared})
      for (int32_t key = 0; key < entries; ++key) map->TryAdd(key * 31, key, PersistentAllocator);
    emptied.ClearUsedSlots();
    cleared.Clear();
    ExpectSameMemory(emptied, cleared);
    EXPECT_TRUE(emptied.IsEmpty()) << entries << " entries";
    emptied.TryAdd(5, 5, PersistentAllocator);
    EXPECT_EQ(emptied.FindSlot(5), 0) << entries << " entries";
  }
}

// Colliding keys, growth from nothing and at every doubling after, and a removed
// slot on the free list, which Add takes before any never-used slot.
TEST_F(EngineHashMapTest, AddAbsentKeysWritesTheSameMapAsAddOneAtATime) {
  FlowMap viaAdd = NewMap();
  FlowMap viaRuns = NewMap();
  auto colliding = [](int32_t _k) { return std::pair<int32_t, int32_t>{_k * 64 + _k % 3, _k}; };
  for (std::pair<int32_t, int32_t> run : {std::pair{0, 41}, std::pair{41, 43}, std::pair{43, 70}}) {
    const int32_t begin = run.first, end = run.second;
    for (int32_t k = begin; k < end; ++k) viaAdd.Add(colliding(k).first, colliding(k).second, PersistentAllocator);
    viaRuns.AddAbsentKeys(
        end - begin, [&](int32_t _k) { return colliding(begin + _k); }, PersistentAllocator);
    if (end == 41) {
      viaAdd.Remove(5 * 64 + 2);
      viaRuns.Remove(5 * 64 + 2);
    }
  }
  ExpectSameMemory(viaAdd, viaRuns);
}

TEST_F(EngineHashMapTest, MultiMapKeepsDuplicateKeys) {
  EngineHashMapField field = CreateMap<ChunkKey, VoxelPosition>(0);
  ChangedVoxelMap map(field.header);
  map.Add({1, 2}, {1, 1, 1}, PersistentAllocator);
  map.Add({3, 4}, {9, 9, 9}, PersistentAllocator);
  map.Add({1, 2}, {2, 2, 2}, PersistentAllocator);
  std::vector<int32_t> found;
  for (int32_t slot = map.FindSlot({1, 2}); slot >= 0; slot = map.NextSlot({1, 2}, slot))
    found.push_back(map.ValueAt(slot).x);
  EXPECT_EQ(found, (std::vector<int32_t>{2, 1}));
  DisposeMap<ChunkKey, VoxelPosition>(field);
}

TEST(ChunkKeyHash, WrapsAroundIn32Bits) {
  struct Case {
    ChunkKey key;
    int32_t hash;
  };
  const Case cases[] = {{{0, 0}, 0},
                        {{1, 0}, 8976890},
                        {{0, 1}, 981131},
                        {{-1, -1}, -9958021},
                        {{1000, 1000}, static_cast<int32_t>(uint32_t{1000} * 8976890u + uint32_t{1000} * 981131u)}};
  for (const Case& c : cases) EXPECT_EQ(KeyHash(c.key), c.hash) << c.key.x << "," << c.key.z;
  EXPECT_FALSE(KeysEqual({1, 2}, {2, 1}));
}

/// A set with a slot for each of _keys keys and no more, as a game's host sizes one.
EngineHashMapField SetForConcurrentAdds(int32_t _keys) { return CreateMap<ChunkKey, uint8_t>(_keys); }

// All threads add the same keys to a set sized for exactly those keys: every key
// lands once, no slot is handed out twice, and none reports the map full.
TEST_F(EngineHashMapTest, ConcurrentAddsOfTheSameKeysLandOnce) {
  const int32_t keyCount = 512;
  int32_t threads = Engine().ThreadIndexCount() - 1;
  for (int round = 0; round < 20; ++round) {
    EngineHashMapField field = SetForConcurrentAdds(keyCount);
    ConcurrentChunkKeySet set(field.header);
    std::atomic<int32_t> added{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int32_t t = 1; t <= threads; ++t) {
      workers.emplace_back([&, t] {
        while (!go.load()) {
        }
        for (int32_t k = 0; k < keyCount; ++k) {
          int32_t key = (k * 37 + t * 11) % keyCount;  // each thread in its own order
          if (set.TryAddAtomic({key, -key}, 0, t)) added.fetch_add(1);
        }
      });
    }
    go = true;
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(added.load(), keyCount);
    EXPECT_EQ(set.Count(), keyCount);
    std::vector<bool> slotSeen(static_cast<size_t>(field.header->entryCapacity), false);
    std::set<int32_t> keysSeen;
    set.ForEachSlot([&](int32_t _slot) {
      EXPECT_FALSE(slotSeen[static_cast<size_t>(_slot)]) << "slot " << _slot << " handed out twice";
      slotSeen[static_cast<size_t>(_slot)] = true;
      keysSeen.insert(set.KeyAt(_slot).x);
    });
    EXPECT_EQ(keysSeen.size(), static_cast<size_t>(keyCount));
    DisposeMap<ChunkKey, uint8_t>(field);
  }
}

// A parallel-for job whose index i adds key i % keyModulo to a set.
struct AddKeysJob {
  EngineHashMapHeader* set;
  int32_t threadIndex;
  int32_t keyModulo;

  static void Execute(void* _record, void*, void*, void* _ranges, int32_t _jobIndex) {
    auto* job = static_cast<AddKeysJob*>(_record);
    int32_t begin = 0, end = 0;
    while (Services().getWorkStealingRange(_ranges, _jobIndex, &begin, &end)) {
      for (int32_t i = begin; i < end; ++i) ConcurrentChunkKeySet(job->set).TryAddAtomic({i % job->keyModulo, 0}, 0, job->threadIndex);
      begin = end = 0;
    }
  }
};

// One key more than the map has slots: on one worker and on many, the add that
// finds every slot linked reports the map full, and the keys that fitted stay.
TEST_F(EngineHashMapTest, AConcurrentAddToAFullMapIsReported) {
  for (int32_t workers : {1, 0}) {
    for (int32_t capacity : {0, 1, 4, 17}) {
      EngineHashMapField field = CreateMap<ChunkKey, uint8_t>(capacity);
      AddKeysJob job{field.header, 0, capacity + 1};
      engine::JobReport report = Engine().RunParallelFor(AddKeysJob::Execute, &job, sizeof(job),
                                                         offsetof(AddKeysJob, threadIndex), capacity + 1, 1, workers);
      EXPECT_FALSE(report.succeeded) << capacity << " slots, " << workers << " workers";
      EXPECT_EQ(report.exceptionType, "System.InvalidOperationException");
      EXPECT_EQ(report.message, "Hash map is full");
      EXPECT_EQ(ChunkKeySet(field.header).Count(), capacity);
      DisposeMap<ChunkKey, uint8_t>(field);
    }
  }
}

// The interleaving that a map sized for its keys must survive, built on purpose:
// one worker claims the never-used slots and is held before it lists them, while
// another adds the last key. The second finds no slot in sight and must wait for
// the first rather than report the map full.
TEST_F(EngineHashMapTest, AnAddWaitsForTheSlotsARefillHoldsInAMapOfExactlyItsKeys) {
  for (int32_t keyCount : {2, 3, 16}) {
    EngineHashMapField field = SetForConcurrentAdds(keyCount);
    engine::StartDirectedStall(SchedulePoint::MapRefillClaimed, SchedulePoint::MapSlotAwaited);
    AddKeysJob job{field.header, 0, keyCount};
    engine::JobReport report = Engine().RunParallelFor(AddKeysJob::Execute, &job, sizeof(job),
                                                       offsetof(AddKeysJob, threadIndex), keyCount, 1, 2);
    engine::StopSchedulePerturbation();
    EXPECT_TRUE(report.succeeded) << keyCount << " keys: " << report.exceptionType << ": " << report.message;
    EXPECT_EQ(ChunkKeySet(field.header).Count(), keyCount);
    DisposeMap<ChunkKey, uint8_t>(field);
  }
}

// Many workers add the same few keys to a set sized for exactly those keys: the
// worker that loses a race for a slot sees the winner's key, not a full map.
TEST_F(EngineHashMapTest, RacingWithTheSameKeyIsNotAFullMap) {
  for (int round = 0; round < 50; ++round) {
    EngineHashMapField field = SetForConcurrentAdds(3);
    AddKeysJob job{field.header, 0, 3};
    engine::JobReport report = Engine().RunParallelFor(AddKeysJob::Execute, &job, sizeof(job),
                                                       offsetof(AddKeysJob, threadIndex), 64, 1);
    EXPECT_TRUE(report.succeeded) << report.message;
    EXPECT_EQ(ChunkKeySet(field.header).Count(), 3);
    DisposeMap<ChunkKey, uint8_t>(field);
  }
}

}  // namespace
}  // namespace voxelwater
