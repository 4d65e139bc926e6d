// The collection job and the chunk-set update job through the library's entry
// points: changed voxels and their neighbours, the one-ring widening, the scratch
// array, settled and woken chunks.
#include <gtest/gtest.h>

#include <set>
#include <tuple>
#include <vector>

#include "tests/water/job_fixture.h"

namespace voxelwater {
namespace {

using testing::JobTest;
using world::WorldPosition;

// Runs the collection job on small worlds built chunk by chunk. A test records changed voxels or
// puts keys in the active set, runs the job once or more, and then reads the active bits, the
// active chunk set and the change records. The job turns the records into active voxels and
// chunks, widens the active set by one ring of stored chunks, and empties the records.
class CollectChunksTest : public JobTest {};

TEST_F(CollectChunksTest, AChangedVoxelActivatesItselfAndItsSixNeighboursAcrossABorder) {
  World().AddChunk({3, 4});
  World().AddChunk({2, 4});
  RecordChanged({3, 4}, {0, 10, 5});
  ASSERT_TRUE(RunCollectChunks().succeeded);
  // Chunk {3, 4} starts at world x = 3 * 16 = 48 and z = 4 * 16 = 64. The changed voxel has local
  // x 0, so its neighbour at -1 is world x 47, which lies in chunk {2, 4}.
  WorldPosition origin{48, 0, 64};
  auto at = [&](int32_t _x, int32_t _y, int32_t _z) { return WorldPosition{origin.x + _x, _y, origin.z + _z}; };
  for (WorldPosition p : {at(0, 10, 5), at(1, 10, 5), at(0, 11, 5), at(0, 9, 5), at(0, 10, 4), at(0, 10, 6),
                          at(-1, 10, 5)})
    EXPECT_TRUE(World().IsActive(p)) << p.x << "," << p.y << "," << p.z;
  EXPECT_TRUE(IsActiveChunk({3, 4}));
  EXPECT_TRUE(IsActiveChunk({2, 4})) << "widened by one ring";
  EXPECT_TRUE(ChangeRecordsEmpty());
}

// Heights run from 0 to 255, so a change in the top or bottom layer has no neighbour beyond it,
// and the job must still succeed and wake the one inside.
TEST_F(CollectChunksTest, TopAndBottomWakeOnlyInsideTheChunk) {
  World().AddChunk({0, 0});
  RecordChanged({0, 0}, {5, 255, 5});
  RecordChanged({0, 0}, {5, 0, 5});
  ASSERT_TRUE(RunCollectChunks().succeeded);
  EXPECT_TRUE(World().IsActive({5, 254, 5}));
  EXPECT_TRUE(World().IsActive({5, 1, 5}));
}

// Changes packed along rows, rows of four and layers, at every border and beside a
// missing chunk: the active bits of every chunk must be those of each changed voxel
// and its six neighbours, in both processor builds.
TEST_F(CollectChunksTest, ManyChangedVoxelsActivateExactlyTheirNeighbourhoods) {
  // Both lists favour edges: 0 and 15 are the chunk's borders, 3|4, 7|8 and 11|12 the seams
  // between groups of four, and 0 and 255 the bottom and top layers.
  const std::vector<int32_t> columns = {0, 1, 2, 3, 4, 7, 8, 11, 12, 13, 14, 15};
  const std::vector<int32_t> heights = {0, 1, 2, 100, 253, 254, 255};
  for (int32_t build : {0, 1}) {
    ASSERT_EQ(Engine().Initialize(build), 0);
    // Each build starts from a fresh world, so active bits left by the first cannot hide a voxel
    // the second misses.
    NewWorld();
    for (int32_t x = 0; x < 3; ++x)
      for (int32_t z = 0; z < 3; ++z)
        if (x != 2 || z != 1) World().AddChunk({x, z});
    std::set<std::tuple<int32_t, int32_t, int32_t>> expected;
    uint32_t seed = 12345;
    auto next = [&](size_t _count) {
      // A generator with a fixed seed gives both builds the same changes and makes a failure
      // repeatable. Unsigned overflow wraps by definition, and the shift drops the lowest bits,
      // which vary least in such a generator.
      seed = seed * 1664525u + 1013904223u;
      return static_cast<size_t>(seed >> 8) % _count;
    };
    for (ChunkKey key : {ChunkKey{1, 1}, ChunkKey{0, 1}, ChunkKey{1, 0}})
      for (int32_t i = 0; i < 400; ++i) {
        VoxelPosition local{columns[next(columns.size())], heights[next(heights.size())], columns[next(columns.size())]};
        RecordChanged(key, local);
        WorldPosition at{key.x * ChunkSize + local.x, local.y, key.z * ChunkSize + local.z};
        for (auto [dx, dy, dz] : {std::tuple{0, 0, 0}, {1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}}) {
          WorldPosition beside{at.x + dx, at.y + dy, at.z + dz};
          if (beside.y < 0 || beside.y >= ChunkHeight) continue;
          // The shift rounds down where a division would round towards zero: x = -1 gives chunk
          // -1, which is not stored, whereas -1 / 16 would give chunk 0.
          if (!World().HasChunk({beside.x >> 4, beside.z >> 4})) continue;
          // A set, because the same voxel is often reached more than once, by a repeated draw or
          // as the neighbour of several changes, yet has only one active bit.
          expected.insert({beside.x, beside.y, beside.z});
        }
      }
    ASSERT_TRUE(RunCollectChunks().succeeded);
    int32_t active = 0;
    for (ChunkKey key : World().ChunkKeys())
      for (int32_t v = 0; v < VoxelsPerChunk; ++v) {
        if (!IsActive(World().Handle(key).activeVoxels, v)) continue;
        ++active;
        std::tuple<int32_t, int32_t, int32_t> at{key.x * ChunkSize + VoxelX(v), VoxelY(v), key.z * ChunkSize + VoxelZ(v)};
        EXPECT_TRUE(expected.count(at)) << "build " << build << ": (" << std::get<0>(at) << ", " << std::get<1>(at)
                                        << ", " << std::get<2>(at) << ") is active, but no changed voxel is beside it";
      }
    // Every active voxel was found in the expected set above, and each is counted once, so equal
    // counts mean that none is missing either.
    EXPECT_EQ(active, static_cast<int32_t>(expected.size())) << "build " << build;
  }
}

TEST_F(CollectChunksTest, KeysWithoutPositionsCountAndPositionsWithoutKeysAreDropped) {
  World().AddChunk({0, 0});
  World().AddChunk({5, 5});
  // Three incomplete records: {0, 0} has a key but no position, {5, 5} a position but no key, and
  // {7, 7} has both but no chunk in the store. Only the first may activate its chunk.
  ChunkKeySet(changedChunks_.header).TryAdd({0, 0}, 0, PersistentAllocator);
  ChangedVoxelMap(changedVoxels_.header).Add({5, 5}, {1, 1, 1}, PersistentAllocator);
  RecordChanged({7, 7}, {1, 1, 1});  // not in the store
  ASSERT_TRUE(RunCollectChunks().succeeded);
  EXPECT_TRUE(IsActiveChunk({0, 0}));
  EXPECT_FALSE(IsActiveChunk({5, 5}));
  // Local {1, 1, 1} of chunk {5, 5} in world terms: 5 * 16 + 1 = 81.
  EXPECT_FALSE(World().IsActive({81, 1, 81}));
  EXPECT_FALSE(IsActiveChunk({7, 7}));
  EXPECT_TRUE(ChangeRecordsEmpty());
}

TEST_F(CollectChunksTest, WideningWalksASnapshotOneRingPerRun) {
  for (int32_t x = 0; x < 3; ++x) World().AddChunk({x, 0});
  // Of three chunks in a row only the first is active. If the walk also visited keys it had just
  // added, the first run would reach {2, 0} at once and the count would be 3, not 2.
  ActiveChunks().TryAdd({0, 0}, 0, PersistentAllocator);
  ASSERT_TRUE(RunCollectChunks().succeeded);
  EXPECT_EQ(ActiveChunks().Count(), 2);
  EXPECT_TRUE(IsActiveChunk({1, 0}));
  ASSERT_TRUE(RunCollectChunks().succeeded);
  EXPECT_TRUE(IsActiveChunk({2, 0}));
  ASSERT_TRUE(RunCollectChunks().succeeded);
  EXPECT_EQ(ActiveChunks().Count(), 3) << "nothing left to add";
}

TEST_F(CollectChunksTest, TheScratchArrayLivesUntilTheEndOfTheFrame) {
  World().AddChunk({0, 0});
  ActiveChunks().TryAdd({0, 0}, 0, PersistentAllocator);
  int64_t temp = Engine().LiveAllocations(TempAllocatorLabel);
  ASSERT_TRUE(RunCollectChunks().succeeded);
  ASSERT_TRUE(RunCollectChunks().succeeded);
  // Each run takes one scratch array from the temporary allocator and leaves it there, so two runs
  // in one frame add two blocks. EndFrame releases them.
  EXPECT_EQ(Engine().LiveAllocations(TempAllocatorLabel), temp + 2);
  Engine().EndFrame();
  EXPECT_EQ(Engine().LiveAllocations(TempAllocatorLabel), 0);
}

TEST_F(CollectChunksTest, AnEmptyStoreAddsNothingButClearsTheRecords) {
  // An empty map stands in for the store while the world still holds its chunk, so anything
  // activated would show. It is made by hand and must be disposed of at the end of the test.
  EngineHashMapField empty = CreateMap<ChunkKey, WaterDataHandle>(0);
  World().AddChunk({0, 0});
  RecordChanged({0, 0}, {1, 1, 1});
  ASSERT_TRUE(RunCollectChunks(&empty).succeeded);
  EXPECT_EQ(ActiveChunks().Count(), 0);
  EXPECT_FALSE(World().IsActive({1, 1, 1}));
  EXPECT_TRUE(ChangeRecordsEmpty());
  DisposeMap<ChunkKey, WaterDataHandle>(empty);
}

TEST_F(CollectChunksTest, AnOutOfMemoryScratchArrayIsReportedNotWrittenThrough) {
  World().AddChunk({0, 0});
  ActiveChunks().TryAdd({0, 0}, 0, PersistentAllocator);
  // Makes the next temporary allocation fail, so it has to come right before the run. With a
  // single active key the scratch array is 8 bytes, the size named in the message.
  Engine().FailNextAllocation(TempAllocatorLabel);
  engine::JobReport report = RunCollectChunks();
  EXPECT_FALSE(report.succeeded);
  EXPECT_EQ(report.exceptionType, "System.OutOfMemoryException");
  EXPECT_EQ(report.message, "Allocation of 8 bytes failed");
}

// Runs the update job on a world with one chunk, {0, 0}. A test fills the active set and the
// chunk's queue of pending wakes, passes the job two lists of chunk keys, and checks which chunks
// stay active and whether the queue was emptied into the active bits.
class UpdateChunksTest : public JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    World().AddChunk({0, 0});
    ReserveBuffers({0, 0}, 0, 8);
  }
  // Writes straight into the list and does not grow it, so the room must have been reserved first,
  // as SetUp does. Indices are appended as given, duplicates included.
  void QueueWakes(std::initializer_list<int32_t> _indices) {
    auto& wakes = World().Handle({0, 0}).pendingWakes;
    for (int32_t index : _indices) wakes.header->elements[wakes.header->count++] = index;
  }
};

TEST_F(UpdateChunksTest, SettledAndWokenInOneStepEndsActiveWithItsWakes) {
  ActiveChunks().TryAdd({0, 0}, 0, PersistentAllocator);
  QueueWakes({0, 65535, 65535});
  ASSERT_TRUE(RunUpdateChunks({{0, 0}, {0, 0}}, {{0, 0}}).succeeded);
  EXPECT_TRUE(IsActiveChunk({0, 0}));
  EXPECT_TRUE(World().IsActive({0, 0, 0}));
  // Voxel 65535 is bit 63 of word 1023, as 1023 * 64 + 63 = 65535. It was queued twice, and
  // comparing the whole word shows that just this one bit is set.
  EXPECT_EQ(World().Handle({0, 0}).activeVoxels[1023], uint64_t{1} << 63);
  EXPECT_EQ(World().Handle({0, 0}).pendingWakes.header->count, 0);
}

TEST_F(UpdateChunksTest, SettledWithoutWakesLeavesTheSet) {
  ActiveChunks().TryAdd({0, 0}, 0, PersistentAllocator);
  ActiveChunks().TryAdd({9, 9}, 0, PersistentAllocator);
  // {0, 0} is named in both lists but has no wake queued, so being named is not enough to keep it
  // active. {9, 9} is active without being in the store.
  ASSERT_TRUE(RunUpdateChunks({{0, 0}}, {{0, 0}, {9, 9}}).succeeded);
  EXPECT_FALSE(IsActiveChunk({0, 0}));
  EXPECT_TRUE(IsActiveChunk({9, 9})) << "a key the store does not hold stays";
}

TEST_F(UpdateChunksTest, AnEmptyStoreChangesNothing) {
  EngineHashMapField empty = CreateMap<ChunkKey, WaterDataHandle>(0);
  ActiveChunks().TryAdd({0, 0}, 0, PersistentAllocator);
  QueueWakes({5});
  ASSERT_TRUE(RunUpdateChunks({{0, 0}}, {{0, 0}}, &empty).succeeded);
  EXPECT_TRUE(IsActiveChunk({0, 0}));
  // The wake must still be queued: without a store the job cannot reach the chunk, and dropping
  // the entry would lose it.
  EXPECT_EQ(World().Handle({0, 0}).pendingWakes.header->count, 1);
  DisposeMap<ChunkKey, WaterDataHandle>(empty);
}

}  // namespace
}  // namespace voxelwater
