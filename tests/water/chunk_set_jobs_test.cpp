// The collection job and the chunk-set update job through the library's entry
// points: changed voxels and their neighbours, the one-ring widening, the scratch
// array, settled and woken chunks.
#include <gtest/gtest.h>

#include "tests/water/job_fixture.h"

namespace voxelwater {
namespace {

using testing::JobTest;
using world::WorldPosition;

class CollectChunksTest : public JobTest {};

TEST_F(CollectChunksTest, AChangedVoxelActivatesItselfAndItsSixNeighboursAcrossABorder) {
  World().AddChunk({3, 4});
  World().AddChunk({2, 4});
  RecordChanged({3, 4}, {0, 10, 5});
  ASSERT_TRUE(RunCollectChunks().succeeded);
  WorldPosition origin{48, 0, 64};
  auto at = [&](int32_t _x, int32_t _y, int32_t _z) { return WorldPosition{origin.x + _x, _y, origin.z + _z}; };
  for (WorldPosition p : {at(0, 10, 5), at(1, 10, 5), at(0, 11, 5), at(0, 9, 5), at(0, 10, 4), at(0, 10, 6),
                          at(-1, 10, 5)})
    EXPECT_TRUE(World().IsActive(p)) << p.x << "," << p.y << "," << p.z;
  EXPECT_TRUE(IsActiveChunk({3, 4}));
  EXPECT_TRUE(IsActiveChunk({2, 4})) << "widened by one ring";
  EXPECT_TRUE(ChangeRecordsEmpty());
}

TEST_F(CollectChunksTest, TopAndBottomWakeOnlyInsideTheChunk) {
  World().AddChunk({0, 0});
  RecordChanged({0, 0}, {5, 255, 5});
  RecordChanged({0, 0}, {5, 0, 5});
  ASSERT_TRUE(RunCollectChunks().succeeded);
  EXPECT_TRUE(World().IsActive({5, 254, 5}));
  EXPECT_TRUE(World().IsActive({5, 1, 5}));
}

TEST_F(CollectChunksTest, KeysWithoutPositionsCountAndPositionsWithoutKeysAreDropped) {
  World().AddChunk({0, 0});
  World().AddChunk({5, 5});
  ChunkKeySet(changedChunks_.header).TryAdd({0, 0}, 0, PersistentAllocator);
  ChangedVoxelMap(changedVoxels_.header).Add({5, 5}, {1, 1, 1}, PersistentAllocator);
  RecordChanged({7, 7}, {1, 1, 1});  // not in the store
  ASSERT_TRUE(RunCollectChunks().succeeded);
  EXPECT_TRUE(IsActiveChunk({0, 0}));
  EXPECT_FALSE(IsActiveChunk({5, 5}));
  EXPECT_FALSE(World().IsActive({81, 1, 81}));
  EXPECT_FALSE(IsActiveChunk({7, 7}));
  EXPECT_TRUE(ChangeRecordsEmpty());
}

TEST_F(CollectChunksTest, WideningWalksASnapshotOneRingPerRun) {
  for (int32_t x = 0; x < 3; ++x) World().AddChunk({x, 0});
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
  EXPECT_EQ(Engine().LiveAllocations(TempAllocatorLabel), temp + 2);
  Engine().EndFrame();
  EXPECT_EQ(Engine().LiveAllocations(TempAllocatorLabel), 0);
}

TEST_F(CollectChunksTest, AnEmptyStoreAddsNothingButClearsTheRecords) {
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
  Engine().FailNextAllocation(TempAllocatorLabel);
  engine::JobReport report = RunCollectChunks();
  EXPECT_FALSE(report.succeeded);
  EXPECT_EQ(report.exceptionType, "System.OutOfMemoryException");
  EXPECT_EQ(report.message, "Allocation of 8 bytes failed");
}

class UpdateChunksTest : public JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    World().AddChunk({0, 0});
    ReserveBuffers({0, 0}, 0, 8);
  }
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
  EXPECT_EQ(World().Handle({0, 0}).activeVoxels[1023], uint64_t{1} << 63);
  EXPECT_EQ(World().Handle({0, 0}).pendingWakes.header->count, 0);
}

TEST_F(UpdateChunksTest, SettledWithoutWakesLeavesTheSet) {
  ActiveChunks().TryAdd({0, 0}, 0, PersistentAllocator);
  ActiveChunks().TryAdd({9, 9}, 0, PersistentAllocator);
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
  EXPECT_EQ(World().Handle({0, 0}).pendingWakes.header->count, 1);
  DisposeMap<ChunkKey, WaterDataHandle>(empty);
}

}  // namespace
}  // namespace voxelwater
