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

TEST_F(StepChecksTest, AValidatedWorldStepsWaterAcrossChunkBorders) {
  World world(Engine(), {.validate = true});
  BuildCornerBasin(world);
  world.AddChunk({1, 0});
  // Under validation a broken invariant ends the process, as the death test below shows, so
  // getting through all 20 steps is itself the check.
  ASSERT_TRUE(StepMany(world, 20).Succeeded());
}

/// A chunk store of two air chunks, (0, 0) and (1, 0), and empty sets around it.
class StepCollectionsTest : public EngineTest {
 protected:
  // The engine comes up first because the maps, the list and the chunk data are allocated through
  // it.
  void SetUp() override {
    EngineTest::SetUp();
    chunks_ = CreateMap<ChunkKey, WaterDataHandle>(4, WorldAllocator);
    for (EngineHashMapField* set : {&active_, &changed_, &woken_}) *set = CreateMap<ChunkKey, uint8_t>(4, WorldAllocator);
    changedVoxels_ = CreateMap<ChunkKey, VoxelPosition>(4, WorldAllocator);
    settled_ = CreateKeyList(2, WorldAllocator);
    // The store holds only handles. The data behind each is a separate allocation that TearDown
    // has to release itself.
    for (ChunkKey key : {ChunkKey{0, 0}, ChunkKey{1, 0}}) Store().TryAdd(key, world::CreateChunkData(), WorldAllocator);
  }
  void TearDown() override {
    // Must run before the store is disposed, since the handles to release are read from its slots.
    Store().ForEachSlot([&](int32_t _slot) { world::DisposeChunkData(Store().ValueAt(_slot)); });
    DisposeMap<ChunkKey, WaterDataHandle>(chunks_);
    for (EngineHashMapField* set : {&active_, &changed_, &woken_}) DisposeMap<ChunkKey, uint8_t>(*set);
    DisposeMap<ChunkKey, VoxelPosition>(changedVoxels_);
    DisposeKeyList(settled_, WorldAllocator);
    EngineTest::TearDown();
  }
  ChunkStoreWriter Store() const { return ChunkStoreWriter(chunks_.header); }
  WaterDataHandle& Chunk(ChunkKey _key) const { return *Store().Find(_key); }
  // Gathers the fixture's headers afresh on each call. They point at the same memory, so a test
  // can damage a collection and check again without rebuilding anything.
  world::StepCollections Collections() const {
    return {chunks_, active_, changed_, changedVoxels_, woken_, settled_, Engine().ThreadIndexCount()};
  }
  // A bound for a single chunk. A chunk without an entry in the list is held to a bound of 0,
  // which the buffer test relies on.
  world::ReceiverBounds BoundOf(ChunkKey _key, int32_t _bound) const {
    return {{_key, &Chunk(_key), Store().FindSlot(_key), _bound}};
  }
  static engine::Engine& Engine() { return TestEngine(); }
  static constexpr AllocatorHandle WorldAllocator = world::WorldAllocator;

  EngineHashMapField chunks_{}, active_{}, changed_{}, changedVoxels_{}, woken_{};
  NativeListHeader<ChunkKey>* settled_ = nullptr;
};

TEST_F(StepCollectionsTest, SoundCollectionsPass) {
  ChunkKeySet(active_.header).TryAdd({1, 0}, 0, WorldAllocator);
  // The settled list is filled by hand: the element is written at the old length, then the length
  // grows. Nothing checks the capacity of 2 here.
  settled_->elements[settled_->length++] = {0, 0};
  EXPECT_EQ(world::CollectionFault(Collections()), std::nullopt);
  EXPECT_EQ(world::FlowsNotEmptyFault(chunks_), std::nullopt);
  // With no bounds given every chunk's bound is 0, which still passes because the buffers are
  // empty.
  EXPECT_EQ(world::IncomingFlowsFault(chunks_, {}), std::nullopt);
  EXPECT_EQ(world::PendingWakesFault(chunks_, {}), std::nullopt);
}

TEST_F(StepCollectionsTest, KeysOutsideTheStoreAndAnOverfullSettledListAreNamed) {
  ChunkKeySet(woken_.header).TryAdd({5, -5}, 0, WorldAllocator);
  EXPECT_EQ(world::CollectionFault(Collections()).value_or(""),
            "chunk (5, -5) is in wokenChunks but not in the chunk store");
  // One call reports one fault, so the stray key has to go before the settled list can be the one
  // named.
  ChunkKeySet(woken_.header).Remove({5, -5});
  settled_->elements[settled_->length++] = {2, 0};
  EXPECT_EQ(world::CollectionFault(Collections()).value_or(""),
            "chunk (2, 0) is in settledChunks but not in the chunk store");
  // Element 0 still holds the stray (2, 0), yet the length is what gets named: it is checked
  // before the keys, so no element beyond the capacity is read.
  settled_->length = 3;
  EXPECT_EQ(world::CollectionFault(Collections()).value_or(""), "settledChunks: length 3 lies outside its capacity 2");
}

TEST_F(StepCollectionsTest, AFlowsMapWithALostSlotIsNamedByItsChunk) {
  const EngineHashMapField& flows = Chunk({1, 0}).flows;
  FlowMap(flows.header).Add(40, 1, flows.allocator);
  // An entry in the flows map is no structural fault; only the check made as the calculation
  // starts demands empty maps.
  EXPECT_EQ(world::CollectionFault(Collections()), std::nullopt);
  EXPECT_EQ(world::FlowsNotEmptyFault(chunks_).value_or(""),
            "chunk (1, 0): its flows map holds 1 entries as the calculation starts");
  // Key 40 hashes to itself, so the mask gives its bucket. Setting the head to -1 cuts the chain:
  // slot 0 stays handed out but can no longer be reached.
  flows.header->buckets[40 & flows.header->bucketMask] = -1;
  EXPECT_EQ(world::CollectionFault(Collections()).value_or(""),
            "chunk (1, 0): its flows map: slot 0 was handed out and is held by no chain and no free list");
}

TEST_F(StepCollectionsTest, ABufferBeyondItsBoundIsNamedByItsChunk) {
  WaterDataHandle& chunk = Chunk({0, 0});
  // Room for four, so the two entries fit the buffer and only the bound passed to the check can be
  // exceeded.
  world::ReserveBuffer(chunk.pendingWakes, 4);
  for (int32_t wake : {3, 4}) AddThreadSafe(chunk.pendingWakes, wake);
  // The bound is inclusive: 2 entries pass under 2 and fail under 1.
  EXPECT_EQ(world::PendingWakesFault(chunks_, BoundOf({0, 0}, 2)), std::nullopt);
  EXPECT_EQ(world::PendingWakesFault(chunks_, BoundOf({0, 0}, 1)).value_or(""),
            "chunk (0, 0): its pendingWakes holds 2 entries, beyond the bound 1 it was sized by");
  // The bound given belongs to the other chunk, so (0, 0) falls back to 0.
  EXPECT_EQ(world::PendingWakesFault(chunks_, BoundOf({1, 0}, 2)).value_or(""),
            "chunk (0, 0): its pendingWakes holds 2 entries, beyond the bound 0 it was sized by");
  EmptyBuffer(chunk.pendingWakes);
}

TEST_F(StepCollectionsTest, TheChangesToCollectAreThoseUnderAChangedChunkOfTheStore) {
  ChunkKeySet(changed_.header).TryAdd({1, 0}, 0, WorldAllocator);
  ChunkKeySet(changed_.header).TryAdd({7, 7}, 0, WorldAllocator);
  ChangedVoxelMap voxels(changedVoxels_.header);
  voxels.Add({1, 0}, {3, 4, 5}, WorldAllocator);
  voxels.Add({0, 0}, {1, 1, 1}, WorldAllocator);  // its chunk is not in changedChunks
  voxels.Add({7, 7}, {2, 2, 2}, WorldAllocator);  // its chunk is not in the store
  std::vector<world::ChangedVoxel> changes = world::ChangesToCollect(Collections());
  // Of the three recorded voxels only the one in (1, 0) has its chunk in both changedChunks and
  // the store.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_TRUE(KeysEqual(changes[0].chunk, {1, 0}));
  EXPECT_EQ(changes[0].position.z, 5);
}

// A changed voxel on the border toward (1, 0): itself, its five neighbours in its
// chunk and the one across the border must be active after the collection.
TEST_F(StepCollectionsTest, AChangedVoxelOrANeighbourLeftAsleepIsNamed) {
  const world::ChangedVoxel change{{0, 0}, {15, 10, 5}};
  const world::ChangedVoxel changes[] = {change};
  const int32_t across = VoxelIndex(0, 10, 5);
  // Nothing is active yet, and the changed voxel itself is named before its neighbours.
  EXPECT_EQ(world::AsleepAfterCollectionFault(chunks_, changes).value_or(""),
            "chunk (0, 0): voxel (15, 10, 5) was recorded as changed, yet it is not active");
  uint64_t* words = Chunk({0, 0}).activeVoxels;
  // x 15 is the last column of the chunk, so five neighbours lie inside it and the sixth is x 0 of
  // chunk (1, 0), left asleep for the next check.
  for (int32_t v : {VoxelIndex(15, 10, 5), VoxelIndex(14, 10, 5), VoxelIndex(15, 11, 5), VoxelIndex(15, 9, 5),
                    VoxelIndex(15, 10, 4), VoxelIndex(15, 10, 6)})
    SetActive(words, v);
  EXPECT_EQ(world::AsleepAfterCollectionFault(chunks_, changes).value_or(""),
            "chunk (0, 0): voxel (15, 10, 5) was recorded as changed, yet voxel (0, 10, 5) of chunk (1, 0) is not "
            "active");
  SetActive(Chunk({1, 0}).activeVoxels, across);
  EXPECT_EQ(world::AsleepAfterCollectionFault(chunks_, changes), std::nullopt);
  // The index shifted by 6 picks the 64-bit word with the voxel's bit, so all 64 voxels sharing
  // that word fall asleep.
  words[VoxelIndex(15, 9, 5) >> 6] = 0;
  EXPECT_EQ(world::AsleepAfterCollectionFault(chunks_, changes).value_or(""),
            "chunk (0, 0): voxel (15, 10, 5) was recorded as changed, yet voxel (15, 9, 5) is not active");
}

// An applied voxel on the border toward (1, 0), with itself and its neighbours in
// its chunk active: the one across is sound when active there, or queued there
// with that chunk woken.
TEST_F(StepCollectionsTest, AnAppliedVoxelsNeighbourAcrossTheBorderMustBeActiveOrQueuedInAWokenChunk) {
  const int32_t applied = VoxelIndex(15, 10, 5), across = VoxelIndex(0, 10, 5);
  const EngineHashMapField& flows = Chunk({0, 0}).flows;
  // The flows entry is what marks a voxel as applied. It is 50, not 0, because a zero entry
  // outside ground water demands no waking.
  FlowMap(flows.header).Add(applied, 50, flows.allocator);
  EXPECT_EQ(world::AsleepAfterApplicationFault(chunks_, woken_).value_or(""),
            "chunk (0, 0): voxel (15, 10, 5) had its flows entry applied, yet it is not active");
  for (int32_t v : {applied, VoxelIndex(14, 10, 5), VoxelIndex(15, 11, 5), VoxelIndex(15, 9, 5),
                    VoxelIndex(15, 10, 4), VoxelIndex(15, 10, 6)})
    SetActive(Chunk({0, 0}).activeVoxels, v);
  const std::string prefix =
      "chunk (0, 0): voxel (15, 10, 5) had its flows entry applied, yet voxel (0, 10, 5) of chunk (1, 0) ";
  EXPECT_EQ(world::AsleepAfterApplicationFault(chunks_, woken_).value_or(""),
            prefix + "is neither active nor queued in its chunk's pendingWakes");
  WaterDataHandle& beside = Chunk({1, 0});
  world::ReserveBuffer(beside.pendingWakes, 4);
  // Queuing alone is not enough: the chunk must also be in wokenChunks, so the fault changes its
  // wording here and goes away only once the key is added.
  AddThreadSafe(beside.pendingWakes, across);
  EXPECT_EQ(world::AsleepAfterApplicationFault(chunks_, woken_).value_or(""),
            prefix + "is queued in its chunk's pendingWakes, but that chunk is not in wokenChunks");
  ChunkKeySet(woken_.header).TryAdd({1, 0}, 0, WorldAllocator);
  EXPECT_EQ(world::AsleepAfterApplicationFault(chunks_, woken_), std::nullopt);
  // Empties the queue so that the last check passes on the active bit alone.
  EmptyBuffer(beside.pendingWakes);
  SetActive(beside.activeVoxels, across);
  EXPECT_EQ(world::AsleepAfterApplicationFault(chunks_, woken_), std::nullopt);
}

// A zero entry changes no mass and wakes nothing, unless its voxel lies in a
// ground-water layer, whose entry is the new mass.
TEST_F(StepCollectionsTest, OnlyEntriesThatTheApplicationAppliesMustHaveWoken) {
  WaterDataHandle& chunk = Chunk({1, 0});
  FlowMap(chunk.flows.header).Add(VoxelIndex(4, 10, 4), 0, chunk.flows.allocator);
  EXPECT_EQ(world::AsleepAfterApplicationFault(chunks_, woken_), std::nullopt);
  // Puts y 10 inside the column's layer. The same entry of 0 now means a new mass of 0, so it
  // counts as applied and its voxel must be awake.
  chunk.groundWaterColumns[ColumnIndex(VoxelIndex(4, 10, 4))] = {1, 20, 0};
  EXPECT_EQ(world::AsleepAfterApplicationFault(chunks_, woken_).value_or(""),
            "chunk (1, 0): voxel (4, 10, 4) had its flows entry applied, yet it is not active");
}

using StepChecksDeathTest = EngineTest;

TEST_F(StepChecksDeathTest, AValidatedStepStopsOnAFlowsMapThatHoldsEntriesAsTheCalculationStarts) {
  // The engine may have worker threads running, and a plain fork copies only the calling one. This
  // style runs the test afresh in a child process instead.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A chunk away from the water: the step neither lists it nor empties its map.
  World world(Engine(), {.validate = true});
  BuildCornerBasin(world);
  world.AddChunk({5, 5});
  const EngineHashMapField& flows = world.Handle({5, 5}).flows;
  // Written straight into the map, past the simulation. The check covers every chunk of the store,
  // so it finds the entry although the step has no work in (5, 5).
  FlowMap(flows.header).Add(7, 1, flows.allocator);
  // The text is a regular expression matched against the child's error output, hence the escaped
  // parentheses. The step runs in the child only.
  EXPECT_DEATH(world.Step(),
               "voxelwater validation: as calc flows starts: chunk \\(5, 5\\): its flows map holds 1 entries");
}

}  // namespace
}  // namespace voxelwater::testing
