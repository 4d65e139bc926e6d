// The engine's memory services as the library and the host side use them: tracked
// blocks per label, the per-frame label, failed allocations, both kinds of
// allocator handle, shared memory, and host collections built through Services().
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "engine/native_collections.h"
#include "tests/engine/engine_test.h"

namespace voxelwater::engine {
namespace {

// Calls the engine's memory services directly, through allocator handles and from inside jobs,
// then compares the engine's live counts with what the test still holds. Tracked blocks are
// counted under the label they were allocated with and must be freed under the same one. Handles
// lead either to that tracked path or to the counting allocator in the table, which keeps its own
// counts, so tests check one side and that the other stayed untouched. An allocation failure
// inside a job surfaces as a failed JobReport.
const auto mallocTracked = BoundService<MallocTrackedFn>(ServiceName::MallocTracked);
const auto freeTracked = BoundService<FreeTrackedFn>(ServiceName::FreeTracked);
const auto sharedMemory = BoundService<GetOrCreateSharedMemoryFn>(ServiceName::GetOrCreateSharedMemory);

bool IsAligned(const void* _pointer, int64_t _alignment) {
  return reinterpret_cast<uintptr_t>(_pointer) % static_cast<uintptr_t>(_alignment) == 0;
}

using TrackedMemoryTest = EngineTest;
using TrackedMemoryDeathTest = EngineTest;

TEST_F(TrackedMemoryTest, BlocksHaveTheirSizeAndAlignmentAndAreCountedPerLabel) {
  struct Case {
    int64_t size;
    int32_t alignment;
    int32_t label;
  };
  // Two of the blocks have size 0 and must still be real, distinct and counted. By label the rows
  // add up to 3 for label 7, 3 for label 8 and 1 for label 9.
  const Case cases[] = {{0, 1, 7}, {0, 16, 7}, {1, 1, 7}, {24, 8, 8}, {1000, 16, 8}, {4096, 64, 8}, {100, 4096, 9}};
  std::vector<void*> blocks;
  for (const Case& c : cases) {
    void* block = mallocTracked(c.size, c.alignment, c.label, 0);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(IsAligned(block, c.alignment)) << "size " << c.size << ", alignment " << c.alignment;
    // Writes the full requested size, so the block has to be usable up to its last byte. For size
    // 0 this does nothing.
    std::memset(block, 0xAB, static_cast<size_t>(c.size));
    blocks.push_back(block);
  }
  EXPECT_EQ(std::set<void*>(blocks.begin(), blocks.end()).size(), blocks.size()) << "size 0 blocks are distinct";
  EXPECT_EQ(engine.LiveAllocations(7), 3);
  EXPECT_EQ(engine.LiveAllocations(8), 3);
  EXPECT_EQ(engine.LiveAllocations(9), 1);
  EXPECT_EQ(engine.LiveAllocations(10), 0);
  EXPECT_EQ(engine.LiveAllocations(), 7);
  // Each block goes back under the label from its own row, because a free with another label stops
  // the process.
  for (size_t i = 0; i < blocks.size(); ++i) freeTracked(blocks[i], cases[i].label);
  EXPECT_EQ(engine.LiveAllocations(8), 0);
}

struct ChurnRecord {
  void** blocks;
  uint64_t ignored;
};

constexpr int32_t ChurnLabel = 20;

// Index i allocates under label ChurnLabel + i % 4; odd indices free their block at once.
void ChurnBlocks(void* _record, void*, void*, void* _ranges, int32_t _jobIndex) {
  auto& record = *static_cast<ChurnRecord*>(_record);
  int32_t begin = 0, end = 0;
  while (Services().getWorkStealingRange(_ranges, _jobIndex, &begin, &end)) {
    for (int32_t i = begin; i < end; ++i) {
      // The remainder decides both label and fate: even indices use labels 20 and 22 and keep
      // their block, odd ones use 21 and 23 and free it. With 4000 indices, 1000 blocks stay live
      // under each even label and none under the odd ones.
      void* block = mallocTracked(32, 16, ChurnLabel + i % 4, 0);
      if (i % 2 == 1) {
        freeTracked(block, ChurnLabel + i % 4);
      } else {
        // Each index is handed out once and has its own element, so the workers store without a
        // lock.
        record.blocks[i] = block;
      }
    }
  }
}

TEST_F(TrackedMemoryTest, CountsStayExactWhileEveryWorkerAllocatesAndFrees) {
  constexpr int32_t Length = 4000;
  std::vector<void*> blocks(Length, nullptr);
  ChurnRecord record{blocks.data(), PoisonPattern};
  ASSERT_TRUE(engine.RunParallelFor(&ChurnBlocks, &record, sizeof record, -1, Length, 16).succeeded);
  EXPECT_EQ(engine.LiveAllocations(ChurnLabel + 0), Length / 4);
  EXPECT_EQ(engine.LiveAllocations(ChurnLabel + 1), 0);
  EXPECT_EQ(engine.LiveAllocations(ChurnLabel + 2), Length / 4);
  EXPECT_EQ(engine.LiveAllocations(ChurnLabel + 3), 0);
  // Steps over the odd indices, whose blocks the job has already freed and whose entries are still
  // null.
  for (int32_t i = 0; i < Length; i += 2) freeTracked(blocks[static_cast<size_t>(i)], ChurnLabel + i % 4);
}

TEST_F(TrackedMemoryTest, TempBlocksAreReleasedAtTheEndOfTheFrame) {
  void* kept = mallocTracked(64, 16, TempAllocatorLabel, 0);
  void* freedEarly = mallocTracked(64, 16, TempAllocatorLabel, 0);
  void* persistent = mallocTracked(64, 16, 4, 0);
  ASSERT_NE(kept, nullptr);
  // Freed before the frame ends, so EndFrame has to release only the other Temp block and must not
  // touch this one again.
  freeTracked(freedEarly, TempAllocatorLabel);
  engine.EndFrame();
  EXPECT_EQ(engine.LiveAllocations(TempAllocatorLabel), 0);
  EXPECT_EQ(engine.LiveAllocations(4), 1) << "other labels outlive the frame";
  engine.EndFrame();  // nothing left to release, and nothing is released twice
  freeTracked(persistent, 4);
}

TEST_F(TrackedMemoryTest, AFailureAskedForHitsOnlyTheNextAllocationOfItsLabel) {
  // Without a label the failure hits the next allocation of any label, and it is used up by that
  // one.
  engine.FailNextAllocation();
  EXPECT_EQ(mallocTracked(16, 16, 8, 0), nullptr);
  void* afterwards = mallocTracked(16, 16, 8, 0);
  EXPECT_NE(afterwards, nullptr);

  engine.FailNextAllocation(9);
  // An allocation under another label neither fails nor uses up the failure waiting for label 9.
  void* otherLabel = mallocTracked(16, 16, 8, 0);
  EXPECT_NE(otherLabel, nullptr);
  EXPECT_EQ(mallocTracked(16, 16, 9, 0), nullptr);
  void* again = mallocTracked(16, 16, 9, 0);
  EXPECT_NE(again, nullptr);
  freeTracked(afterwards, 8);
  freeTracked(otherLabel, 8);
  freeTracked(again, 9);
}

TEST_F(TrackedMemoryDeathTest, AWrongFreeStopsTheProcessWithAReport) {
  // This style runs each death statement in a freshly started process, which avoids forking while
  // the engine's worker threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  void* block = mallocTracked(16, 16, 8, 0);
  EXPECT_DEATH(freeTracked(block, 9), "with label 9, allocated with label 8");
  int unknown = 0;
  EXPECT_DEATH(freeTracked(&unknown, 8), "not a live block");
  void* temp = mallocTracked(16, 16, TempAllocatorLabel, 0);
  engine.EndFrame();
  EXPECT_DEATH(freeTracked(temp, TempAllocatorLabel), "not a live block") << "a released Temp block is gone";
  // The failing frees happened in child processes, so in this process the block is still live and
  // has to be freed.
  freeTracked(block, 8);
}

struct HandleRecord {
  AllocatorHandle handle;
  bool returnedFromAllocation;
  uint64_t ignored;
};

void AllocateThroughTheRecordsHandle(void* _record, void*, void*, void*, int32_t) {
  auto& record = *static_cast<HandleRecord*>(_record);
  // Asks for 100 items of 16 bytes, which is the 1600 that the report's message must contain.
  AllocateThroughHandle(record.handle, 100, 16, 16, TrackedLabel::IndexAndVersion);
  // Reached only if the failed allocation returns to the job. A single job writes to the caller's
  // record, so the test can read the flag afterwards.
  record.returnedFromAllocation = true;
}

TEST_F(TrackedMemoryTest, ANullAllocationIsReportedWithItsSizeThroughEitherKindOfHandle) {
  struct Case {
    const char* kind;
    AllocatorHandle handle;
    void (*failNext)(Engine&);
  };
  // Each kind of handle has its own source of memory, so the failure must be set up on the engine
  // for one and on the counting allocator for the other.
  const Case cases[] = {
      {"tracked", {1, 0}, [](Engine& _engine) { _engine.FailNextAllocation(); }},
      {"table", {CountingAllocator::TableIndex, 0},
       [](Engine& _engine) { _engine.CountingAllocator().FailNextAllocation(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    c.failNext(engine);
    HandleRecord record{c.handle, false, PoisonPattern};
    JobReport report = engine.RunSingle(&AllocateThroughTheRecordsHandle, &record);
    EXPECT_FALSE(report.succeeded);
    EXPECT_EQ(report.exceptionType, "System.OutOfMemoryException");
    EXPECT_NE(report.message.find("1600"), std::string::npos) << report.message;
    EXPECT_FALSE(record.returnedFromAllocation);
  }
}

TEST_F(TrackedMemoryTest, TrackedHandlesAllocateUnderTheirLabel) {
  constexpr AllocatorHandle Handle{5, 3};
  // The shift binds tighter than the or, so the label is 3 * 65536 + 5 = 196613: the index in the
  // low 16 bits and the version above.
  constexpr int32_t IndexAndVersion = 5 | 3 << 16;
  void* collection = AllocateThroughHandle(Handle, 10, 24, 64, TrackedLabel::IndexAndVersion);
  void* massSection = AllocateThroughHandle(Handle, 1, 8, 64, TrackedLabel::IndexOnly);
  EXPECT_TRUE(IsAligned(collection, 64));
  EXPECT_TRUE(IsAligned(massSection, 64));
  std::memset(collection, 0, 240);
  EXPECT_EQ(engine.LiveAllocations(IndexAndVersion), 1);
  EXPECT_EQ(engine.LiveAllocations(5), 1);
  // The label kind must match the one used to allocate, since it decides the label that the free
  // is checked against.
  FreeThroughHandle(Handle, collection, 64, TrackedLabel::IndexAndVersion);
  FreeThroughHandle(Handle, massSection, 64, TrackedLabel::IndexOnly);
  EXPECT_EQ(engine.CountingAllocator().Allocations(), 0) << "tracked handles never reach the table";
}

TEST_F(TrackedMemoryTest, ATableHandleHandsItsAllocatorTheBlockFields) {
  CountingAllocator& counting = engine.CountingAllocator();
  AllocatorHandle handle = counting.Handle();
  void* block = AllocateThroughHandle(handle, 10, 24, 64, TrackedLabel::IndexAndVersion);
  EXPECT_TRUE(IsAligned(block, 64));
  std::memset(block, 0, 240);
  // Read before the free below, which replaces the last block with its own fields.
  AllocatorBlock asked = counting.LastBlock();
  EXPECT_EQ(asked.pointer, nullptr);
  EXPECT_EQ(asked.items, 10);
  EXPECT_EQ(asked.handle.index, CountingAllocator::TableIndex);
  EXPECT_EQ(asked.bytesPerItem, 24);
  EXPECT_EQ(asked.allocatedItems, 0);
  // The alignment travels as a power of two: 64 is 2 to the 6th.
  EXPECT_EQ(asked.log2Alignment, 6);
  EXPECT_EQ(counting.Live(), 1);
  EXPECT_EQ(engine.LiveAllocations(), 0) << "table allocations do not go through MallocTracked";

  FreeThroughHandle(handle, block, 64, TrackedLabel::IndexAndVersion);
  AllocatorBlock freed = counting.LastBlock();
  EXPECT_EQ(freed.pointer, block);
  // Zero items together with a pointer mark a free, whereas the allocation above had items and a
  // null pointer. The free describes the block as one item of one byte and not as the original 10
  // of 24.
  EXPECT_EQ(freed.items, 0);
  EXPECT_EQ(freed.bytesPerItem, 1);
  EXPECT_EQ(freed.allocatedItems, 1);
  EXPECT_EQ(freed.log2Alignment, 6);
  EXPECT_EQ(counting.Allocations(), 1);
  EXPECT_EQ(counting.Frees(), 1);
}

TEST_F(TrackedMemoryTest, SharedMemoryIsOneZeroedBlockPerKey) {
  // A key is 16 characters, and the array has one more for the terminator.
  const char keyA[17] = "test.shared.aaaa";
  const char keyB[17] = "test.shared.bbbb";
  auto* a = static_cast<unsigned char*>(sharedMemory(keyA, 256, 64));
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(IsAligned(a, 64));
  EXPECT_EQ(std::count(a, a + 256, 0), 256);
  a[255] = 1;
  // Asking again must neither move nor clear the block, so the byte written above is still there.
  EXPECT_EQ(sharedMemory(keyA, 256, 64), a);
  EXPECT_EQ(a[255], 1);
  EXPECT_NE(sharedMemory(keyB, 256, 64), a);

  auto* table = static_cast<AllocatorTableEntry*>(sharedMemory(AllocatorTableKey, AllocatorTableBytes, 16));
  EXPECT_EQ(table, engine.AllocatorTable()) << "the library binds the engine's own table";
  EXPECT_NE(table[CountingAllocator::TableIndex].function, nullptr);
  EXPECT_EQ(engine.LiveAllocations(), 0) << "shared blocks are not tracked allocations";
}

TEST_F(TrackedMemoryTest, HostCollectionsAllocateThroughTheEngine) {
  EngineHashMapField set = CreateMap<ChunkKey, uint8_t>(4);
  EXPECT_EQ(engine.LiveAllocations(PersistentAllocator.index), 2) << "header and block";
  ChunkKeySet view(set.header);
  // Twenty keys do not fit into 4 slots, so the map has to grow through the allocator passed in,
  // and the zero count at the end also covers the blocks it outgrew.
  for (int32_t x = 0; x < 20; ++x) EXPECT_TRUE(view.TryAdd(ChunkKey{x, -x}, 0, set.allocator));
  EXPECT_EQ(view.Count(), 20);
  DisposeMap<ChunkKey, uint8_t>(set);

  AllocatorHandle table = engine.CountingAllocator().Handle();
  NativeListHeader<ChunkKey>* list = CreateKeyList(8, table);
  UnsafeFixedBuffer<IncomingFlow> buffer = CreateFixedBuffer<IncomingFlow>(8, table);
  // The list and the buffer together hold four blocks, all from the table allocator, so they have
  // to be disposed with the same handle.
  EXPECT_EQ(engine.CountingAllocator().Live(), 4);
  DisposeKeyList(list, table);
  DisposeFixedBuffer(buffer, table);
  EXPECT_EQ(engine.LiveAllocations(), 0);
}

}  // namespace
}  // namespace voxelwater::engine
