// The validation layer: a validated world steps through its invariants, each check
// names the chunk and the invariant it finds broken, and a broken one stops a step
// with the job named too.
#include "world/step_checks.h"

#include <gtest/gtest.h>

#include "engine/native_collections.h"
#include "tests/world/world_fixture.h"
#include "world/chunk_memory.h"

namespace voxelwater::testing {
namespace {

using StepChecksTest = EngineTest;

// AddChunk throws for a key the world already has, so (1, 0) is a chunk the basin did not bring
// along. It joins after the basin is built, and the steps then run with a neighbour that starts
// empty. With validation on, a broken invariant ends the process instead of failing an
// expectation, so reaching the end of the 20 steps is the proof.
TEST_F(StepChecksTest, AValidatedWorldStepsWaterAcrossChunkBorders) {
  World world(Engine(), {.validate = true});
  BuildCornerBasin(world);
  world.AddChunk({1, 0});
  ASSERT_TRUE(StepMany(world, 20).Succeeded());
}

/// A chunk store of two air chunks, (0, 0) and (1, 0), and empty sets around it.
class StepCollectionsTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    chunks_ = CreateMap<ChunkKey, WaterDataHandle>(4, WorldAllocator);
    for (EngineHashMapField* set : {&active_, &changed_, &woken_}) *set = CreateMap<ChunkKey, uint8_t>(4, WorldAllocator);
    changedVoxels_ = CreateMap<ChunkKey, VoxelPosition>(4, WorldAllocator);
    // The capacity of 2 is a number the tests rely on: one of them raises the length to 3 and
    // expects the fault to quote it.
    settled_ = CreateKeyList(2, WorldAllocator);
    for (ChunkKey key : {ChunkKey{0, 0}, ChunkKey{1, 0}}) Store().TryAdd(key, world::CreateChunkData(), WorldAllocator);
  }
  void TearDown() override {
    // The chunk data goes before the map, because the handles that lead to it are stored in the
    // map's slots.
    Store().ForEachSlot([&](int32_t _slot) { world::DisposeChunkData(Store().ValueAt(_slot)); });
    DisposeMap<ChunkKey, WaterDataHandle>(chunks_);
    for (EngineHashMapField* set : {&active_, &changed_, &woken_}) DisposeMap<ChunkKey, uint8_t>(*set);
    DisposeMap<ChunkKey, VoxelPosition>(changedVoxels_);
    DisposeKeyList(settled_, WorldAllocator);
    EngineTest::TearDown();
  }
  ChunkStoreWriter Store() const { return ChunkStoreWriter(chunks_.header); }
  // The key must be (0, 0) or (1, 0): the result of Find is dereferenced without a check.
  WaterDataHandle& Chunk(ChunkKey _key) const { return *Store().Find(_key); }
  world::StepCollections Collections() const {
    return {chunks_, active_, changed_, changedVoxels_, woken_, settled_, Engine().ThreadIndexCount()};
  }
  // Bounds for a single receiver. A chunk that the bounds do not list is held to a bound of 0,
  // which the buffer test below uses.
  world::ReceiverBounds BoundOf(ChunkKey _key, int32_t _bound) const {
    return {{_key, &Chunk(_key), Store().FindSlot(_key), _bound}};
  }
  static engine::Engine& Engine() { return TestEngine(); }
  static constexpr AllocatorHandle WorldAllocator = world::WorldAllocator;

  EngineHashMapField chunks_{}, active_{}, changed_{}, changedVoxels_{}, woken_{};
  NativeListHeader<ChunkKey>* settled_ = nullptr;
};

TEST_F(StepCollectionsTest, SoundCollectionsPass) {
  // One key in a set and one in the list, both of chunks in the store, so that the checks have
  // entries to accept and do not pass on empty collections alone.
  ChunkKeySet(active_.header).TryAdd({1, 0}, 0, WorldAllocator);
  settled_->elements[settled_->length++] = {0, 0};
  EXPECT_EQ(world::CollectionFault(Collections()), std::nullopt);
  EXPECT_EQ(world::FlowsNotEmptyFault(chunks_), std::nullopt);
  EXPECT_EQ(world::IncomingFlowsFault(chunks_, {}), std::nullopt);
  EXPECT_EQ(world::PendingWakesFault(chunks_, {}), std::nullopt);
}

TEST_F(StepCollectionsTest, KeysOutsideTheStoreAndAnOverfullSettledListAreNamed) {
  ChunkKeySet(woken_.header).TryAdd({5, -5}, 0, WorldAllocator);
  EXPECT_EQ(world::CollectionFault(Collections()).value_or(""),
            "chunk (5, -5) is in wokenChunks but not in the chunk store");
  // The stray key is taken out again because CollectionFault returns one fault, and the settled
  // list is to be the only broken collection from here on.
  ChunkKeySet(woken_.header).Remove({5, -5});
  settled_->elements[settled_->length++] = {2, 0};
  EXPECT_EQ(world::CollectionFault(Collections()).value_or(""),
            "chunk (2, 0) is in settledChunks but not in the chunk store");
  // The key (2, 0) still lies in the list, so the expected text also pins the order: the length is
  // judged before the elements it would expose.
  settled_->length = 3;
  EXPECT_EQ(world::CollectionFault(Collections()).value_or(""), "settledChunks: length 3 lies outside its capacity 2");
}

TEST_F(StepCollectionsTest, AFlowsMapWithALostSlotIsNamedByItsChunk) {
  const EngineHashMapField& flows = Chunk({1, 0}).flows;
  // A single well-formed entry leaves the collections sound, yet breaks the separate rule that
  // flows maps are empty when the calculation starts.
  FlowMap(flows.header).Add(40, 1, flows.allocator);
  EXPECT_EQ(world::CollectionFault(Collections()), std::nullopt);
  EXPECT_EQ(world::FlowsNotEmptyFault(chunks_).value_or(""),
            "chunk (1, 0): its flows map holds 1 entries as the calculation starts");
  // Overwriting the head of key 40's bucket cuts its entry off. Slot 0, the first one handed out,
  // is then on no chain, and it was never returned to the free list either.
  flows.header->buckets[40 & flows.header->bucketMask] = -1;
  EXPECT_EQ(world::CollectionFault(Collections()).value_or(""),
            "chunk (1, 0): its flows map: slot 0 was handed out and is held by no chain and no free list");
}

TEST_F(StepCollectionsTest, ABufferBeyondItsBoundIsNamedByItsChunk) {
  WaterDataHandle& chunk = Chunk({0, 0});
  // Two entries are measured against bounds of 2, 1 and 0. Reaching the bound exactly is allowed,
  // and only exceeding it is a fault.
  world::ReserveBuffer(chunk.pendingWakes, 4);
  for (int32_t wake : {3, 4}) AddThreadSafe(chunk.pendingWakes, wake);
  EXPECT_EQ(world::PendingWakesFault(chunks_, BoundOf({0, 0}, 2)), std::nullopt);
  EXPECT_EQ(world::PendingWakesFault(chunks_, BoundOf({0, 0}, 1)).value_or(""),
            "chunk (0, 0): its pendingWakes holds 2 entries, beyond the bound 1 it was sized by");
  // These bounds name only chunk (1, 0), so the two entries of chunk (0, 0) are too many by the
  // implied bound of 0.
  EXPECT_EQ(world::PendingWakesFault(chunks_, BoundOf({1, 0}, 2)).value_or(""),
            "chunk (0, 0): its pendingWakes holds 2 entries, beyond the bound 0 it was sized by");
  EmptyBuffer(chunk.pendingWakes);
}

using StepChecksDeathTest = EngineTest;

TEST_F(StepChecksDeathTest, AValidatedStepStopsOnAFlowsMapThatHoldsEntriesAsTheCalculationStarts) {
  // In this style the child process starts the test binary afresh and runs only this test, instead
  // of continuing from a bare fork, which would carry over none of the engine's other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A chunk away from the water: the step neither lists it nor empties its map.
  World world(Engine(), {.validate = true});
  BuildCornerBasin(world);
  world.AddChunk({5, 5});
  const EngineHashMapField& flows = world.Handle({5, 5}).flows;
  FlowMap(flows.header).Add(7, 1, flows.allocator);
  // The expected text is a regular expression matched against the child's stderr, hence the
  // escaped parentheses. The step runs in the child, so the parent's world is not stepped.
  EXPECT_DEATH(world.Step(),
               "voxelwater validation: as calc flows starts: chunk \\(5, 5\\): its flows map holds 1 entries");
}

}  // namespace
}  // namespace voxelwater::testing
