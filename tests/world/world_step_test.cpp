// Whole steps through the World API: what the host adds around the jobs (listing,
// sizing, emptying, reporting), conservation, springs and sinks, determinism
// across worker counts and builds, and the failure path.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>

#include "engine/native_collections.h"
#include "tests/world/world_fixture.h"
#include "world/chunk_memory.h"
#include "world/step_bounds.h"

namespace voxelwater::testing {
namespace {

using WorldStepTest = EngineTest;

bool Contains(const std::vector<ChunkKey>& _keys, ChunkKey _key) {
  return std::any_of(_keys.begin(), _keys.end(), [&](ChunkKey _k) { return KeysEqual(_k, _key); });
}

int32_t BoundOf(const world::ReceiverBounds& _bounds, ChunkKey _key) {
  auto found = std::find_if(_bounds.begin(), _bounds.end(),
                            [&](const world::ReceiverBound& _receiver) { return KeysEqual(_receiver.key, _key); });
  return found != _bounds.end() ? found->bound : 0;
}

int64_t ChunkMass(const World& _world, ChunkKey _key) {
  int64_t total = 0;
  for (int32_t v = 0; v < VoxelsPerChunk; ++v) total += ReadMass(_world.Handle(_key), v);
  return total;
}

/// Digests after every 50 of 200 steps of the corner basin.
std::vector<uint64_t> CornerBasinDigests(engine::Engine& _engine, int32_t _workers) {
  World world(_engine, {.workerCount = _workers});
  BuildCornerBasin(world);
  std::vector<uint64_t> digests;
  for (int32_t round = 0; round < 4; ++round) {
    EXPECT_TRUE(StepMany(world, 50).Succeeded());
    digests.push_back(world.Digest());
  }
  return digests;
}

TEST_F(WorldStepTest, OneChangeIsCollectedSimulatedAndSettled) {
  World world(Engine());
  AddChunks(world, {-1, 0}, {0, 0});
  world.RecordChange({0, 10, 5});
  world::StepReport report = world.Step();
  ASSERT_TRUE(report.Succeeded());
  // The voxel and its six neighbours, one of them across the border, all dry.
  EXPECT_EQ(report.simulatedChunks, 2);
  EXPECT_EQ(report.stats.chunksProcessed, 2);
  EXPECT_EQ(report.stats.chunksWithActiveVoxels, 2);
  EXPECT_EQ(report.stats.voxelsProcessed, 7);
  EXPECT_EQ(report.stats.voxelsDeactivated, 7);
  EXPECT_EQ(report.stats.flowCount, 0);
  EXPECT_EQ(report.activeChunks, 0);
  EXPECT_TRUE(world.ActiveChunks().empty());
  EXPECT_EQ(world.PendingChangeCount(), 0);
  EXPECT_EQ(world.Step().simulatedChunks, 0);
}

// A large world's step counts more flows and wakes than 32 bits hold, though
// each chunk's own counters stay small.
TEST(StepCountsTest, SumPast32Bits) {
  constexpr int32_t Most = std::numeric_limits<int32_t>::max();
  world::StepCounts sum;
  for (int32_t chunk = 0; chunk < 3; ++chunk) sum.Add({1, 1, Most, Most, Most, Most});
  EXPECT_EQ(sum.chunksProcessed, 3);
  EXPECT_EQ(sum.flowCount, 3 * int64_t{Most});
  EXPECT_EQ(sum.voxelsWoken, 3 * int64_t{Most});
}

TEST_F(WorldStepTest, ClosedBasinKeepsItsMassExactlyAndEmptiesItsBuffersWhileWaterCrossesChunkBorders) {
  World world(Engine());
  BuildCornerBasin(world);
  const int64_t poured = 4 * 4 * 6 * int64_t{FullMass};
  for (int32_t step = 0; step < 150; ++step) {
    ASSERT_TRUE(world.Step().Succeeded()) << "step " << step;
    world::WorldMass mass = world.TotalMass();
    ASSERT_EQ(mass.outsideGroundWater, poured) << "step " << step;
    ASSERT_EQ(mass.insideGroundWater, 0);
    // The host sizes the buffers for the next step as if they were empty.
    for (ChunkKey key : world.ChunkKeys()) {
      ASSERT_EQ(BufferCount(world.Handle(key).incomingFlows), 0) << "step " << step;
      ASSERT_EQ(BufferCount(world.Handle(key).pendingWakes), 0) << "step " << step;
    }
  }
  for (ChunkKey key : world.ChunkKeys()) EXPECT_GT(ChunkMass(world, key), 0) << key.x << ", " << key.z;
}

TEST_F(WorldStepTest, SpringFillsItsPitAndTheWorldSettles) {
  World world(Engine());
  BuildSpringPit(world);
  int32_t steps = 0;
  do {
    ASSERT_TRUE(world.Step().Succeeded());
  } while (!world.ActiveChunks().empty() && ++steps < 2000);
  ASSERT_TRUE(world.ActiveChunks().empty()) << "still active after " << steps << " steps";
  EXPECT_EQ(world.Mass({0, 4, 0}), FullMass);
  // The spring stops feeding a neighbour once a quarter of its room is below
  // MinMass; a side flow stops once half the difference is 195 or less. So each
  // step away from the spring may lack at most 391 more.
  for (int32_t x = 0; x < 4; ++x)
    for (int32_t z = 0; z < 4; ++z) {
      if (x + z == 0) continue;
      EXPECT_GE(world.Mass({x, 4, z}), FullMass - 4 * MinMass + 1 - 391 * (x + z - 1)) << x << ", " << z;
      EXPECT_LE(world.Mass({x, 4, z}), FullMass) << x << ", " << z;
    }
  EXPECT_EQ(world.Step().simulatedChunks, 0);
}

TEST_F(WorldStepTest, WaterFallingOntoGroundWaterLeavesTheWorld) {
  World world(Engine());
  BuildDrainColumn(world);
  int64_t outside = world.TotalMass().outsideGroundWater;
  ASSERT_EQ(outside, 4 * FullMass);
  int32_t steps = 0;
  do {
    ASSERT_TRUE(world.Step().Succeeded());
    int64_t now = world.TotalMass().outsideGroundWater;
    ASSERT_LE(now, outside) << "water appeared outside the layer at step " << steps;
    outside = now;
  } while (!world.ActiveChunks().empty() && ++steps < 500);
  EXPECT_TRUE(world.ActiveChunks().empty());
  // Each voxel of the column may keep less than the activity threshold.
  EXPECT_LT(outside, 4 * ActivityThreshold);
  EXPECT_EQ(world.TotalMass().insideGroundWater, 10 * FullMass) << "the woken layer is held full";
}

TEST_F(WorldStepTest, DigestIsTheSameForEveryWorkerCountAndBothBuilds) {
  std::vector<uint64_t> expected = CornerBasinDigests(Engine(), 1);
  for (int32_t build : {0, 1}) {
    int32_t initialized = Engine().Initialize(build);
    if (initialized == -2) continue;  // no wide build on this processor
    ASSERT_EQ(initialized, 0);
    for (int32_t workers : {1, 2, 0}) {
      SCOPED_TRACE("build " + std::to_string(build) + ", workers " + std::to_string(workers));
      EXPECT_EQ(CornerBasinDigests(Engine(), workers), expected);
    }
  }
}

// A golden value changes only in a commit that says why the simulation changed.
TEST_F(WorldStepTest, GoldenDigests) {
  World empty(Engine());
  EXPECT_EQ(empty.Digest(), 0x88201fb960ff6465u);
  World air(Engine());
  air.AddChunk({-1, 2});
  EXPECT_EQ(air.Digest(), 0x3254035bc0243b82u);
  World basin(Engine());
  BuildCornerBasin(basin);
  EXPECT_EQ(basin.Digest(), 0xfa06b1543cb89c50u);
  ASSERT_TRUE(StepMany(basin, 200).Succeeded());
  EXPECT_EQ(basin.Digest(), 0xaf4935d458aa6701u);
  World pit(Engine());
  BuildSpringPit(pit);
  ASSERT_TRUE(StepMany(pit, 300).Succeeded());
  EXPECT_EQ(pit.Digest(), 0x1730e31bb4b11468u);
}

// "Digest unchanged" is how the tests and the viewer tell that nothing happened:
// a rock, a closed face, a band or a recorded change the digest missed would
// pass for no change at all, though the next step reads it.
TEST_F(WorldStepTest, TheDigestSeesEverythingASaveHoldsThatAStepReads) {
  const std::vector<std::pair<const char*, void (*)(World&)>> edits = {
      {"rock", [](World& _world) { _world.SetState({3, 7, 4}, Solid); }},
      {"a closed face", [](World& _world) { _world.SetState({3, 7, 4}, BlockedZNeg); }},
      {"a ground-water band", [](World& _world) { _world.SetGroundWater(3, 4, 0, 2); }},
      {"a deeper band", [](World& _world) { _world.SetGroundWater(3, 4, 0, 3); }},
      {"a recorded change", [](World& _world) { _world.RecordChange({3, 7, 4}); }},
      {"an active bit", [](World& _world) { _world.SetActive({3, 7, 4}, true); }},
      {"a mass", [](World& _world) { _world.SetMass({3, 7, 4}, 1); }},
  };
  std::vector<uint64_t> seen;
  {
    World plain(Engine());
    plain.AddChunk({0, 0});
    seen.push_back(plain.Digest());
  }
  for (const auto& [what, edit] : edits) {
    World world(Engine());
    world.AddChunk({0, 0});
    edit(world);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), world.Digest()), 0) << what;
    seen.push_back(world.Digest());
  }
}

TEST_F(WorldStepTest, WallsOfWaterAlongTwoBordersNeverOverflowTheBuffers) {
  World world(Engine());
  AddChunks(world, {0, 0}, {1, 1});
  PourWater(world, {15, 1, 0}, {15, 254, 15}, FullMass);
  PourWater(world, {0, 1, 15}, {14, 254, 15}, FullMass);
  world::StepReport report = StepMany(world, 30);
  ASSERT_TRUE(report.Succeeded()) << report.failure->exceptionType << ": " << report.failure->message;
  EXPECT_GT(ChunkMass(world, {1, 1}), 0);
}

TEST_F(WorldStepTest, CappedBuffersFailTheStepAndTheWorldRefusesToStepUntilReloaded) {
  std::filesystem::path saved = std::filesystem::temp_directory_path() / ("capped_" + std::to_string(getpid()));
  World world(Engine(), {.bufferCapacityCap = 1});
  BuildCornerBasin(world);
  world.Save(saved);

  world::StepReport report = world.Step();
  ASSERT_FALSE(report.Succeeded());
  EXPECT_EQ(report.failure->job, "calc flows");
  EXPECT_EQ(report.failure->exceptionType, "System.IndexOutOfRangeException");
  EXPECT_EQ(report.failure->message, "Index 1 is outside the UnsafeFixedBuffer capacity 1");
  EXPECT_TRUE(world.HasFailed());
  ExpectErrorMentioning<world::WorldError>([&] { world.Step(); }, {"calc flows", "System.IndexOutOfRangeException"});
  EXPECT_THROW(world.Save(saved), world::WorldError) << "a half-applied world would replace the good save";

  world.Reload(saved);
  EXPECT_FALSE(world.HasFailed()) << "reloading did not lift the refusal";
  world = World::Load(Engine(), saved);
  World fresh(Engine());
  BuildCornerBasin(fresh);
  ASSERT_TRUE(StepMany(world, 10).Succeeded());
  ASSERT_TRUE(StepMany(fresh, 10).Succeeded());
  EXPECT_EQ(world.Digest(), fresh.Digest());
  std::filesystem::remove(saved);
}

// A step's flows entries stay until the next step empties them; a saved world has
// none. So a world that goes on after a save, and one loaded from it, must agree,
// also when a chunk that holds such entries is removed in between.
TEST_F(WorldStepTest, AWorldGoesOnLikeItsSaveWhileChunksHoldLastStepsFlows) {
  std::filesystem::path saved = std::filesystem::temp_directory_path() / ("mid_run_" + std::to_string(getpid()));
  World world(Engine());
  BuildCornerBasin(world);
  ASSERT_TRUE(StepMany(world, 20).Succeeded());
  ASSERT_TRUE(Contains(world.ActiveChunks(), {-1, -1}));
  world.Save(saved);
  World loaded = World::Load(Engine(), saved);
  std::filesystem::remove(saved);
  for (World* each : {&world, &loaded}) {
    each->RemoveChunk({-1, -1});
    ASSERT_TRUE(StepMany(*each, 1).Succeeded());
    PourWater(*each, {0, 30, 0}, {1, 31, 1}, FullMass);
    ASSERT_TRUE(StepMany(*each, 30).Succeeded());
  }
  EXPECT_EQ(world.Digest(), loaded.Digest());
}

// A moved world takes everything a step leaves for the next: the flows maps it
// still has to empty among them, which a forgotten member would leave full.
TEST_F(WorldStepTest, AMovedWorldStepsOnLikeTheOneItWasMovedFrom) {
  World stayed(Engine());
  BuildCornerBasin(stayed);
  ASSERT_TRUE(StepMany(stayed, 30).Succeeded());
  World source(Engine());
  BuildCornerBasin(source);
  ASSERT_TRUE(StepMany(source, 10).Succeeded());
  World constructed(std::move(source));
  ASSERT_TRUE(StepMany(constructed, 10).Succeeded());
  World assigned(Engine());
  assigned = std::move(constructed);
  ASSERT_TRUE(StepMany(assigned, 10).Succeeded());
  EXPECT_EQ(assigned.Digest(), stayed.Digest());
}

TEST_F(WorldStepTest, RemovingAChunkTakesItOutOfTheActiveSetForGood) {
  World world(Engine());
  BuildCornerBasin(world);
  ASSERT_TRUE(world.Step().Succeeded());
  ASSERT_TRUE(Contains(world.ActiveChunks(), {-1, -1}));
  world.RemoveChunk({-1, -1});
  EXPECT_FALSE(Contains(world.ActiveChunks(), {-1, -1}));
  for (int32_t step = 0; step < 20; ++step) {
    ASSERT_TRUE(world.Step().Succeeded());
    ASSERT_FALSE(Contains(world.ActiveChunks(), {-1, -1})) << "step " << step;
  }
}

// The host replaces sets far larger than their keys; a key lost on the way would
// change the golden digest, which comes from a host that never replaced them.
TEST_F(WorldStepTest, AWorldWhoseSetsShrinkKeepsEveryActiveChunk) {
  // A sheet of water over 9 x 9 chunks settles at once while a column keeps one
  // corner busy, so the active set and the change records end far smaller than
  // the first step made them. Then new water is recorded elsewhere.
  World world(Engine());
  AddChunks(world, {0, 0}, {8, 8});
  PourWater(world, {0, 0, 0}, {143, 0, 143}, FullMass);
  PourWater(world, {2, 1, 2}, {3, 40, 3}, FullMass);
  ASSERT_TRUE(StepMany(world, 12).Succeeded());
  ASSERT_LT(world.ActiveChunks().size(), 16u);
  PourWater(world, {100, 1, 100}, {100, 3, 100}, FullMass);
  ASSERT_TRUE(StepMany(world, 20).Succeeded());
  EXPECT_EQ(world.Digest(), 0x55c0fd8082bd22b5u);
}

TEST_F(WorldStepTest, IncomingFlowBoundCountsActiveVoxelsOnEachFacingBorder) {
  World world(Engine());
  for (ChunkKey key : {ChunkKey{0, 0}, ChunkKey{1, 0}, ChunkKey{-1, 0}, ChunkKey{0, -1}}) world.AddChunk(key);
  world.SetActive({15, 3, 4}, true);
  world.SetActive({15, 200, 15}, true);  // also on the border to (0, 1), which is missing
  world.SetActive({0, 9, 0}, true);      // a corner: sends both ways
  world.SetActive({7, 1, 0}, true);
  world.SetActive({3, 2, 0}, true);   // the rows at z = 0 and z = 15 of both layers of a cache line
  world.SetActive({4, 5, 15}, true);
  world.SetActive({7, 7, 7}, true);
  const ChunkKey listed[] = {{0, 0}};
  const world::BorderCounts counts[] = {world::SendBounds(world::ActiveVoxelsNearBorders(world.Handle({0, 0})))};
  EXPECT_EQ(counts[0], (world::BorderCounts{1, 2, 3, 2}));
  world::ReceiverPlaces places;
  world::ReceiverBounds bounds;
  world::CreditNeighbours(ChunkStore(world.ChunkStore().header), listed, counts, places, bounds);
  EXPECT_EQ(bounds.size(), 3u);
  EXPECT_EQ(BoundOf(bounds, {1, 0}), 2);
  EXPECT_EQ(BoundOf(bounds, {-1, 0}), 1);
  EXPECT_EQ(BoundOf(bounds, {0, -1}), 3);
}

/// Per direction of BorderCounts, whether the voxel lies _depth steps in from that border.
std::array<bool, 4> AtDepth(int32_t _voxelIndex, int32_t _depth) {
  int32_t x = VoxelX(_voxelIndex), z = VoxelZ(_voxelIndex), far = ChunkSize - 1 - _depth;
  return {x == _depth, x == far, z == _depth, z == far};
}

void CountAtDepth(int32_t _voxelIndex, int32_t _depth, world::BorderCounts& _counts) {
  std::array<bool, 4> at = AtDepth(_voxelIndex, _depth);
  for (size_t d = 0; d < _counts.size(); ++d) _counts[d] += at[d];
}

TEST_F(WorldStepTest, ActiveVoxelsNearBordersAgreeWithAVoxelByVoxelCount) {
  // Every bit set fills each counting lane to its largest value.
  for (uint32_t oneIn : {1u, 2u, 7u, 5000u}) {
    World world(Engine());
    world.AddChunk({0, 0});
    world::BorderActivity expected;
    uint32_t random = 12345;
    for (int32_t v = 0; v < VoxelsPerChunk; ++v) {
      random = random * 1103515245u + 12345u;
      if ((random >> 8) % oneIn != 0) continue;
      world.SetActive({VoxelX(v), VoxelY(v), VoxelZ(v)}, true);
      CountAtDepth(v, 0, expected.onBorder);
      CountAtDepth(v, 1, expected.besideBorder);
    }
    world::BorderActivity counted = world::ActiveVoxelsNearBorders(world.Handle({0, 0}));
    EXPECT_EQ(counted.onBorder, expected.onBorder) << "one voxel in " << oneIn;
    EXPECT_EQ(counted.besideBorder, expected.besideBorder) << "one voxel in " << oneIn;
  }
}

TEST_F(WorldStepTest, PendingWakeBoundCoversEveryEntryAStepLeavesOnABorder) {
  // Scattered full voxels over dry ground near the borders: each falls and spreads,
  // so a border gains entries at voxels that were not active, from active voxels
  // on it and one step in. The change at the centre only lists the chunk.
  World world(Engine());
  world.AddChunk({0, 0});
  uint32_t random = 99;
  for (int32_t v = VoxelsPerLayer; v < 6 * VoxelsPerLayer; ++v) {
    random = random * 1103515245u + 12345u;
    std::array<bool, 4> onBorder = AtDepth(v, 0), besideBorder = AtDepth(v, 1);
    bool nearBorder = std::find(onBorder.begin(), onBorder.end(), true) != onBorder.end() ||
                      std::find(besideBorder.begin(), besideBorder.end(), true) != besideBorder.end();
    if (!nearBorder || (random >> 8) % 5 != 0) continue;
    world.SetMass({VoxelX(v), VoxelY(v), VoxelZ(v)}, FullMass);
    world.SetActive({VoxelX(v), VoxelY(v), VoxelZ(v)}, true);
  }
  world.RecordChange({7, 3, 7});
  const world::BorderActivity activity = world::ActiveVoxelsNearBorders(world.Handle({0, 0}));
  ASSERT_TRUE(world.Step().Succeeded());

  // The step's entries stay in the flows map until the next step.
  world::BorderCounts entries{};
  FlowMap flows(world.Handle({0, 0}).flows.header);
  for (int32_t slot = 0; slot < flows.UsedSlots(); ++slot) CountAtDepth(flows.KeyAt(slot), 0, entries);
  const world::BorderCounts bounds = world::WakeBounds(activity, flows.UsedSlots(), 0);
  for (size_t d = 0; d < bounds.size(); ++d) EXPECT_LE(entries[d], bounds[d]) << "border " << d;
  int32_t entriesOnBorders = 0, activeOnBorders = 0;
  for (size_t d = 0; d < bounds.size(); ++d) {
    entriesOnBorders += entries[d];
    activeOnBorders += activity.onBorder[d];
  }
  EXPECT_GT(entriesOnBorders, activeOnBorders) << "the fixture puts no entry beyond the active voxels";
}

}  // namespace
}  // namespace voxelwater::testing
