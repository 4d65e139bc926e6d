// The flow calculation and flow application jobs through the library's entry
// points: the driver's paths and counters, applying entries, wakes across borders,
// the full-buffer failure, and the same results on any worker count and build.
#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "tests/water/job_fixture.h"

namespace voxelwater {
namespace {

using testing::JobTest;
using testing::SidesClosed;
using world::WorldPosition;

// Builds small water worlds, runs the calculation and application jobs on chosen chunks and checks
// the masses, active bits, queues and counters they leave. Calculation tests give voxels a mass
// and an active bit, then read the resulting flow entries; application tests write the entries
// themselves and read masses and wakes. The last fixture joins both jobs for six steps and,
// between steps, clears the flow maps and turns queued wakes into active bits, because application
// leaves both behind. Entries and wakes are keyed by the voxel's index inside its chunk, so world
// positions are converted first.
int32_t IndexOf(WorldPosition _position) {
  VoxelPosition local = world::LocalOf(_position);
  return VoxelIndex(local.x, local.y, local.z);
}

// SetUp() runs once per test and not per case, so a test that loops over cases has to call
// NewWorld() and add the chunk again.
class CalcFlowsTest : public JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    World().AddChunk({0, 0});
  }
  // Without the active bit the calculation passes a voxel over, whatever its mass, so a source
  // that should flow has to be placed through here. State 0 closes no face.
  void Activate(WorldPosition _position, int32_t _mass, WaterVoxelState _state = 0) {
    World().SetMass(_position, _mass);
    World().SetState(_position, _state);
    World().SetActive(_position, true);
  }
  WaterChunkStats RunOne() {
    std::vector<WaterChunkStats> stats;
    EXPECT_TRUE(RunCalcFlows({{0, 0}}, stats).succeeded);
    return stats[0];
  }
};

TEST_F(CalcFlowsTest, AMissingKeyChangesNoCounter) {
  // Sevens rather than zeros, so that a reset of the counters would show.
  std::vector<WaterChunkStats> stats{{7, 7, 7, 7, 7, 7}};
  ASSERT_TRUE(RunCalcFlows({{9, 9}}, stats).succeeded);
  EXPECT_EQ(stats[0].chunksProcessed, 7);
  EXPECT_EQ(stats[0].voxelsProcessed, 7);
}

TEST_F(CalcFlowsTest, CountersAddToWhatTheHostLeft) {
  Activate({3, 10, 3}, 100);
  // Six different start values, so an addition to the wrong field shows. The voxel of 100 is
  // visited and put to rest, which moves four counters by one and leaves flowCount at 30.
  std::vector<WaterChunkStats> stats{{10, 20, 30, 40, 50, 60}};
  ASSERT_TRUE(RunCalcFlows({{0, 0}}, stats).succeeded);
  EXPECT_EQ(stats[0].chunksProcessed, 11);
  EXPECT_EQ(stats[0].chunksWithActiveVoxels, 21);
  EXPECT_EQ(stats[0].flowCount, 30);
  EXPECT_EQ(stats[0].voxelsProcessed, 41);
  EXPECT_EQ(stats[0].voxelsDeactivated, 51);
  EXPECT_EQ(stats[0].voxelsWoken, 60) << "passes through";
}

TEST_F(CalcFlowsTest, AChunkWithoutActiveVoxelsOnlyCountsAsProcessed) {
  // A full voxel over empty ones would fall if it were visited; without its active bit it is not
  // even counted.
  World().SetMass({3, 10, 3}, 19500);
  WaterChunkStats stats = RunOne();
  EXPECT_EQ(stats.chunksProcessed, 1);
  EXPECT_EQ(stats.chunksWithActiveVoxels, 0);
  EXPECT_EQ(stats.voxelsProcessed, 0);
}

TEST_F(CalcFlowsTest, BelowTheActivityThresholdNoRuleIsCalled) {
  // 194 is the highest mass put to rest untried. No entry is written, so its water stays where it
  // is.
  Activate({3, 10, 3}, 194);
  WaterChunkStats stats = RunOne();
  EXPECT_FALSE(World().IsActive({3, 10, 3}));
  EXPECT_TRUE(FlowEntries({0, 0}).empty());
  EXPECT_EQ(stats.voxelsDeactivated, 1);

  // The first run changed nothing but the active bit, so the same world serves again. Half of 195
  // rounds down to 97.
  Activate({3, 10, 3}, 195);
  RunOne();
  EXPECT_EQ(FlowEntry({3, 9, 3}), 97) << "with 195 the fall is tried";
  EXPECT_FALSE(World().IsActive({3, 10, 3})) << "moving 97 < 195 settles it";
}

// What keeps a voxel awake is the amount it moved in this visit, not the amount it holds: 1000 is
// far above the threshold in both cases.
TEST_F(CalcFlowsTest, AVoxelThatMovedLessThan195Settles) {
  struct Case {
    int32_t belowMass;
    int32_t fallen;
    bool active;
  };
  // The room left below is 390 or 388, and half of it falls.
  for (const Case& c : {Case{19110, 195, true}, Case{19112, 194, false}}) {
    SCOPED_TRACE(c.fallen);
    NewWorld();
    World().AddChunk({0, 0});
    World().SetMass({3, 9, 3}, c.belowMass);
    // Closed sides leave the fall as the one way out, so the total moved equals what fell.
    Activate({3, 10, 3}, 1000, SidesClosed);
    RunOne();
    EXPECT_EQ(FlowEntry({3, 9, 3}), c.fallen);
    EXPECT_EQ(World().IsActive({3, 10, 3}), c.active);
  }
}

TEST_F(CalcFlowsTest, ASpringThatPushedLessThan195GoesIdle) {
  struct Case {
    int32_t neighborMass;
    int32_t given;
    bool active;
  };
  // A quarter of the neighbour's room, 1560 or 1556, is 390 or 389, and half of it is given.
  for (const Case& c : {Case{17940, 195, true}, Case{17944, 194, false}}) {
    SCOPED_TRACE(c.given);
    NewWorld();
    World().AddChunk({0, 0});
    // The layer covers y 0 to 20 of this column, so the full voxel at y 10 acts as a spring.
    World().SetGroundWater(5, 5, 0, 20);
    World().SetMass({4, 10, 5}, c.neighborMass);
    // Three closed sides leave X_NEG, so the total pushed is what this one neighbour gets.
    Activate({5, 10, 5}, FullMass, BlockedXPos | BlockedZNeg | BlockedZPos);
    RunOne();
    EXPECT_EQ(FlowEntry({4, 10, 5}), c.given);
    EXPECT_EQ(World().IsActive({5, 10, 5}), c.active);
  }
}

TEST_F(CalcFlowsTest, AVoxelThatDrainsCompletelyStaysActiveAndTriesNoSide) {
  // The layer reaches y 9, right under the voxel, so the fall is a drain: it takes all 1000 and
  // writes no entry for the layer.
  World().SetGroundWater(3, 3, 0, 9);
  Activate({3, 10, 3}, 1000);
  WaterChunkStats stats = RunOne();
  EXPECT_EQ(FlowEntries({0, 0}), (std::map<int32_t, int32_t>{{IndexOf({3, 10, 3}), -1000}}));
  // The drain counts as 1000 moved, which is not below 195, so the voxel stays active although
  // nothing will be left in it.
  EXPECT_TRUE(World().IsActive({3, 10, 3}));
  EXPECT_EQ(stats.flowCount, 1);
}

TEST_F(CalcFlowsTest, EverySideIsOfferedTheSameRemainder) {
  World().FillSectionState({0, 0}, 2, Solid);  // y 8..11 solid: a floor under y 12
  Activate({5, 12, 5}, 19500);
  WaterChunkStats stats = RunOne();
  // A side gets an eighth of 19500, which is 2437. Were the second side offered what the first
  // left, 17063, it would get 2132.
  EXPECT_EQ(FlowEntry({5, 12, 5}), -4 * 2437);
  for (WorldPosition p : {WorldPosition{4, 12, 5}, {6, 12, 5}, {5, 12, 4}, {5, 12, 6}}) EXPECT_EQ(FlowEntry(p), 2437);
  EXPECT_EQ(stats.flowCount, 4);
  EXPECT_TRUE(World().IsActive({5, 12, 5}));
}

TEST_F(CalcFlowsTest, GroundWaterVoxelsAreRefilledOrPush) {
  struct Case {
    int32_t mass;
    WaterVoxelState state;
    // Without a value when the calculation must write no entry for the voxel itself.
    std::optional<int32_t> ownEntry;
    bool active;
  };
  // A refill's entry is the full mass and not the difference: 19499 gives 19500 rather than 1,
  // because application takes a ground-water entry as the new mass. At exactly 19500 the voxel
  // pushes to its sides instead and gets no entry.
  const Case cases[] = {{0, 0, 19500, true},      {19499, 0, 19500, true},        {25000, 0, 19500, true},
                        {19500, 0, std::nullopt, true}, {100, Solid, std::nullopt, false},
                        {100, 0xFF, std::nullopt, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mass);
    NewWorld();
    World().AddChunk({0, 0});
    World().SetGroundWater(5, 5, 0, 20);
    Activate({5, 10, 5}, c.mass, c.state);
    RunOne();
    EXPECT_EQ(FlowEntry({5, 10, 5}), c.ownEntry);
    EXPECT_EQ(World().IsActive({5, 10, 5}), c.active);
  }
  // Looks at the world of the last case, 0xFF, since NewWorld() replaced the earlier ones.
  EXPECT_TRUE(FlowEntries({0, 0}).empty()) << "a solid layer voxel is not refilled";
}

TEST_F(CalcFlowsTest, ASpringWhoseNeighboursAreFullGoesIdle) {
  World().SetGroundWater(5, 5, 0, 20);
  // All four sides have to refuse, because one neighbour with enough room could keep the spring
  // active.
  for (WorldPosition p : {WorldPosition{4, 10, 5}, {6, 10, 5}, {5, 10, 4}, {5, 10, 6}}) World().SetMass(p, 18800);
  Activate({5, 10, 5}, FullMass);
  RunOne();
  EXPECT_EQ(FlowEntry({4, 10, 5}), std::nullopt) << "a quarter of 700 is below MinMass";
  EXPECT_FALSE(World().IsActive({5, 10, 5}));
}

TEST_F(CalcFlowsTest, VoxelsAreVisitedInAscendingIndex) {
  // Two falling voxels; the first entry the flows map received is the lower index's.
  Activate({2, 40, 0}, 1000, SidesClosed);
  // Activated after the higher voxel, so the order of the entries can't come from the order of
  // activation.
  Activate({1, 20, 0}, 1000, SidesClosed);
  RunOne();
  FlowMap flows(World().Handle({0, 0}).flows.header);
  EXPECT_EQ(flows.KeyAt(0), IndexOf({1, 20, 0}));
  // A fall writes two entries, the source and then the voxel below, so the second source sits in
  // slot 2.
  EXPECT_EQ(flows.KeyAt(2), IndexOf({2, 40, 0}));
}

// Every key is added once, whether the map starts the calculation empty or holds
// entries already: a dense block of water touches each key from several voxels and
// layers apart.
TEST_F(CalcFlowsTest, EachVoxelHasOneEntryAndEarlierEntriesGainTheChanges) {
  const int32_t earlier = IndexOf({3, 15, 3});
  int32_t changeWhenEmpty = 0;
  for (bool prefilled : {false, true}) {
    SCOPED_TRACE(prefilled ? "an entry before the calculation" : "empty map");
    NewWorld();
    World().AddChunk({0, 0});
    // Seeded alike in both rounds, so the two worlds hold the same masses and differ in nothing
    // but the earlier entry.
    std::mt19937 random(7);
    for (int32_t y = 10; y < 22; ++y)
      for (int32_t z = 0; z < 16; ++z)
        for (int32_t x = 0; x < 16; ++x) Activate({x, y, z}, static_cast<int32_t>(random() % 40000));
    if (prefilled) SetFlow({0, 0}, earlier, 5);
    RunOne();
    FlowMap flows(World().Handle({0, 0}).flows.header);
    std::map<int32_t, int32_t> slotsPerKey;
    flows.ForEachSlot([&](int32_t _slot) { ++slotsPerKey[flows.KeyAt(_slot)]; });
    // Keeps the check below from passing on a nearly empty map; 12 layers of 256 voxels start
    // active.
    EXPECT_GT(slotsPerKey.size(), 1000u);
    for (const auto& [key, slots] : slotsPerKey) EXPECT_EQ(slots, 1) << "key " << key;
    if (!prefilled) {
      changeWhenEmpty = FlowEntry({3, 15, 3}).value_or(0);
      continue;
    }
    EXPECT_EQ(flows.KeyAt(0), earlier) << "the earlier entry keeps its slot";
    EXPECT_EQ(FlowEntry({3, 15, 3}), changeWhenEmpty + 5);
  }
  // With a change of 0, the sum checked above would hold even if the calculation had not touched
  // the key.
  EXPECT_NE(changeWhenEmpty, 0);
}

// A full incomingFlows next door ends the job inside a visit. What the job leaves
// is what recording every change at once and clearing every bit as its voxel
// settles would leave: the flows entries recorded so far, the failing sender's
// decrease among them, in their slots, and the voxels visited before it settled.
TEST_F(CalcFlowsTest, AFullIncomingFlowsBufferLeavesTheChangesAndBitsMadeBeforeIt) {
  struct Case {
    const char* name;
    int32_t capacity;
    int32_t count;
    bool appendFirst;  ///< another sender appends once before the failing one
    const char* message;
  };
  const Case cases[] = {
      {"capacity 0", 0, 0, false, "Index 0 is outside the UnsafeFixedBuffer capacity 0"},
      {"a negative capacity", -1, 0, false, "Index 0 is outside the UnsafeFixedBuffer capacity -1"},
      {"a full buffer", 4, 4, false, "Index 4 is outside the UnsafeFixedBuffer capacity 4"},
      {"the second of two appends", 4, 3, true, "Index 4 is outside the UnsafeFixedBuffer capacity 4"},
  };
  // Senders on the border toward (1, 0), open only that way; each sends 2437 of a
  // full voxel. In the failing sender's word, one voxel settles before it and one
  // is never reached.
  const WaterVoxelState onlyTowardXPos = BlockedDown | BlockedXNeg | BlockedZNeg | BlockedZPos;
  const WorldPosition first{15, 10, 3}, failing{15, 10, 4}, settledBefore{3, 10, 4}, after{5, 10, 5};
  ASSERT_EQ(IndexOf(settledBefore) >> 6, IndexOf(failing) >> 6);
  ASSERT_EQ(IndexOf(after) >> 6, IndexOf(failing) >> 6);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewWorld();
    World().AddChunk({0, 0});
    World().AddChunk({1, 0});
    ReserveBuffers({1, 0}, 4, 0);
    auto& incoming = const_cast<WaterDataHandle&>(World().Handle({1, 0})).incomingFlows;
    incoming.capacity = c.capacity;
    incoming.header->count = c.count;
    for (int32_t z : {3, 4}) World().SetState({16, 10, z}, BlockedDown);
    if (c.appendFirst) Activate(first, FullMass, onlyTowardXPos);
    Activate(failing, FullMass, onlyTowardXPos);
    Activate(settledBefore, 100);
    Activate(after, 100);

    std::vector<WaterChunkStats> stats;
    engine::JobReport report = RunCalcFlows({{0, 0}}, stats, 1);
    EXPECT_FALSE(report.succeeded);
    EXPECT_EQ(report.exceptionType, "System.IndexOutOfRangeException");
    EXPECT_EQ(report.message, c.message);

    std::vector<int32_t> keysBySlot;
    FlowMap flows(World().Handle({0, 0}).flows.header);
    flows.ForEachSlot([&](int32_t _slot) {
      if (static_cast<size_t>(_slot) >= keysBySlot.size()) keysBySlot.resize(static_cast<size_t>(_slot) + 1, -1);
      keysBySlot[static_cast<size_t>(_slot)] = flows.KeyAt(_slot);
    });
    std::vector<int32_t> expectedKeys = {IndexOf(failing)};
    if (c.appendFirst) expectedKeys.insert(expectedKeys.begin(), IndexOf(first));
    EXPECT_EQ(keysBySlot, expectedKeys) << "the entries in the slots of their first change";
    for (int32_t key : expectedKeys) EXPECT_EQ(*flows.Find(key), -2437) << "the sender's decrease of voxel " << key;

    EXPECT_EQ(incoming.header->count, c.appendFirst ? 4 : c.count) << "the failing append stores nothing";
    if (c.appendFirst) {
      EXPECT_EQ(incoming.header->elements[3].amount, 2437);
    }
    EXPECT_FALSE(World().IsActive(settledBefore)) << "settled before the failing visit";
    EXPECT_TRUE(World().IsActive(failing)) << "its visit never ended";
    EXPECT_TRUE(World().IsActive(after)) << "never visited";
    if (c.appendFirst) {
      EXPECT_TRUE(World().IsActive(first)) << "it moved 2437 and stays";
    }
  }
}

// Tests put entries straight into the flow map or the incoming buffer, so no flow rule takes part.
// No voxel starts active, so an active bit found afterwards comes from the job.
class ApplyFlowsTest : public JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    World().AddChunk({0, 0});
  }
  WaterChunkStats ApplyOne(ChunkKey _key = {0, 0}) {
    std::vector<WaterChunkStats> stats;
    EXPECT_TRUE(RunApplyFlows({_key}, stats).succeeded);
    return stats[0];
  }
};

TEST_F(ApplyFlowsTest, AMissingKeyGoesNowhere) {
  std::vector<WaterChunkStats> stats{{1, 2, 3, 4, 5, 6}};
  ASSERT_TRUE(RunApplyFlows({{4, 4}}, stats).succeeded);
  EXPECT_EQ(stats[0].voxelsWoken, 6);
  EXPECT_TRUE(Settled().empty());
  EXPECT_FALSE(IsWoken({4, 4}));
}

TEST_F(ApplyFlowsTest, NothingPendingSettles) {
  WaterChunkStats stats = ApplyOne();
  // A chunk is reported settled when it has neither entries nor incoming water; a single entry is
  // enough to have it reported woken instead.
  EXPECT_EQ(Settled(), (std::vector<ChunkKey>{{0, 0}}));
  EXPECT_FALSE(IsWoken({0, 0}));
  EXPECT_EQ(stats.voxelsWoken, 0);
}

TEST_F(ApplyFlowsTest, IncomingWaterIsMergedAndApplied) {
  WorldPosition at{5, 10, 5};
  World().SetMass(at, 1000);
  // Uses the buffer that neighbour chunks write to. The job has to merge it into the flow map
  // before applying, or the 300 would be missing from the mass.
  AddIncoming({0, 0}, IndexOf(at), 300);
  WaterChunkStats stats = ApplyOne();
  EXPECT_EQ(World().Mass(at), 1300);
  EXPECT_EQ(FlowEntry(at), 300) << "merged entries stay in flows";
  EXPECT_EQ(World().Handle({0, 0}).incomingFlows.header->count, 0);
  EXPECT_TRUE(World().IsActive(at));
  for (WorldPosition n : {WorldPosition{4, 10, 5}, {6, 10, 5}, {5, 11, 5}, {5, 9, 5}, {5, 10, 4}, {5, 10, 6}})
    EXPECT_TRUE(World().IsActive(n));
  // Six neighbours; the voxel that received the water becomes active but is not counted.
  EXPECT_EQ(stats.voxelsWoken, 6);
  EXPECT_TRUE(IsWoken({0, 0}));
  EXPECT_TRUE(Settled().empty());
}

TEST_F(ApplyFlowsTest, AMergedZeroEntryWritesNothingButTheChunkIsNotSettled) {
  WorldPosition at{5, 10, 5};
  World().SetMass(at, 1000);
  // -300 and 300 meet under one key and give 0. That is still an entry, so the chunk counts as
  // woken though no voxel is.
  SetFlow({0, 0}, IndexOf(at), -300);
  AddIncoming({0, 0}, IndexOf(at), 300);
  WaterChunkStats stats = ApplyOne();
  EXPECT_EQ(World().Mass(at), 1000);
  EXPECT_FALSE(World().IsActive(at));
  EXPECT_EQ(stats.voxelsWoken, 0);
  EXPECT_TRUE(IsWoken({0, 0}));
}

TEST_F(ApplyFlowsTest, GroundWaterEntriesBecomeTheMassCappedAtFull) {
  World().SetGroundWater(5, 5, 0, 20);
  World().SetMass({5, 10, 5}, 7);
  World().SetMass({5, 11, 5}, 25000);
  SetFlow({0, 0}, IndexOf({5, 10, 5}), 39000);
  // For an ordinary voxel the entry would be added, 25000 + 19500 = 44500; here the overfull voxel
  // comes down to 19500.
  SetFlow({0, 0}, IndexOf({5, 11, 5}), 19500);
  ApplyOne();
  EXPECT_EQ(World().Mass({5, 10, 5}), FullMass);
  EXPECT_EQ(World().Mass({5, 11, 5}), FullMass);
}

TEST_F(ApplyFlowsTest, TheFirstWriteMaterialisesTheSectionWithItsDefault) {
  // Section 3 covers y 12 to 15 and holds 500 as a default, without an array of its own until the
  // first write.
  World().FillSectionMass({0, 0}, 3, 500);
  SetFlow({0, 0}, IndexOf({1, 12, 1}), -400);
  ApplyOne();
  EXPECT_NE(World().Handle({0, 0}).massSections[3], nullptr);
  EXPECT_EQ(World().Mass({1, 12, 1}), 100);
  // The new array has to start from the default; zeros here would mean that the untouched voxels
  // lost their 500.
  EXPECT_EQ(World().Mass({2, 12, 1}), 500);
  EXPECT_EQ(World().Mass({15, 15, 15}), 500);
}

TEST_F(ApplyFlowsTest, MassesWrapAndAreNeverClamped) {
  // The voxel is empty, so 0 - 400 is stored as it is. Limits are up to whoever writes the
  // entries.
  SetFlow({0, 0}, IndexOf({1, 12, 1}), -400);
  ApplyOne();
  EXPECT_EQ(World().Mass({1, 12, 1}), -400);
}

TEST_F(ApplyFlowsTest, TopAndBottomWakeOnlyInsideTheColumn) {
  SetFlow({0, 0}, IndexOf({5, 255, 5}), 10);
  SetFlow({0, 0}, IndexOf({5, 0, 9}), 10);
  WaterChunkStats stats = ApplyOne();
  // Nothing lies above y 255 or below y 0, so each voxel wakes five neighbours, and the two share
  // none.
  EXPECT_EQ(stats.voxelsWoken, 10);
  EXPECT_TRUE(World().IsActive({5, 254, 5}));
  EXPECT_TRUE(World().IsActive({5, 1, 9}));
}

// Where the voxel and its x neighbours start or end a 64-bit word of active bits,
// where a z neighbour lies in the word before or after, and at the bottom and top.
TEST_F(ApplyFlowsTest, AnAppliedVoxelAndExactlyItsNeighboursInTheChunkBecomeActive) {
  for (WorldPosition p : {WorldPosition{1, 30, 4}, {14, 30, 3}, {7, 0, 8}, {8, 255, 11}, {0, 9, 0}, {15, 9, 15}}) {
    SCOPED_TRACE(::testing::Message() << "voxel " << p.x << ", " << p.y << ", " << p.z);
    NewWorld();
    World().AddChunk({0, 0});
    SetFlow({0, 0}, IndexOf(p), 10);
    std::vector<WorldPosition> expected{p};
    for (WorldPosition n : {WorldPosition{p.x - 1, p.y, p.z}, {p.x + 1, p.y, p.z}, {p.x, p.y - 1, p.z},
                            {p.x, p.y + 1, p.z}, {p.x, p.y, p.z - 1}, {p.x, p.y, p.z + 1}})
      if (IsInsideChunk(n.x, n.z) && 0 <= n.y && n.y < ChunkHeight) expected.push_back(n);
    // The list also holds the voxel itself, which is not counted as woken. For (0, 9, 0) two
    // neighbours lie outside the chunk, so four remain.
    EXPECT_EQ(ApplyOne().voxelsWoken, static_cast<int32_t>(expected.size()) - 1);
    const uint64_t* words = World().Handle({0, 0}).activeVoxels;
    int32_t active = 0;
    // Counting the bits of the whole chunk catches a stray one anywhere; the loop below then shows
    // that the right ones are set.
    for (int32_t w = 0; w < ActiveWordsPerChunk; ++w) active += std::popcount(words[w]);
    EXPECT_EQ(active, static_cast<int32_t>(expected.size()));
    for (WorldPosition n : expected) EXPECT_TRUE(World().IsActive(n)) << n.x << ", " << n.y << ", " << n.z;
  }
}

// A corner voxel wakes across both its borders, and no diagonal chunk.
TEST_F(ApplyFlowsTest, ACornerVoxelQueuesAWakeInEachChunkBesideAndNoneDiagonally) {
  World().AddChunk({1, 0});
  World().AddChunk({0, -1});
  World().AddChunk({1, -1});
  for (ChunkKey key : {ChunkKey{1, 0}, {0, -1}, {1, -1}}) ReserveBuffers(key, 0, 8);
  SetFlow({0, 0}, IndexOf({15, 30, 0}), 50);
  WaterChunkStats stats = ApplyOne();
  EXPECT_EQ(PendingWakes({1, 0}), (std::vector<int32_t>{VoxelIndex(0, 30, 0)}));
  EXPECT_EQ(PendingWakes({0, -1}), (std::vector<int32_t>{VoxelIndex(15, 30, 15)}));
  EXPECT_TRUE(PendingWakes({1, -1}).empty());
  EXPECT_FALSE(IsWoken({1, -1})) << "no diagonal chunk";
  EXPECT_EQ(stats.voxelsWoken, 6);
}

/// One side of chunk (0, 0), written apart from the library's table of sides: the
/// chunk across it, and where its wake comes among an applied voxel's six.
struct BorderCase {
  const char* name;
  XZOffset toward;
  int32_t wakeOrder;  ///< x-, x+, up, down, z-, z+
};
void PrintTo(const BorderCase& _case, std::ostream* _out) { *_out << _case.name; }
const BorderCase BorderCases[] = {{"XNeg", {-1, 0}, 0}, {"XPos", {1, 0}, 1}, {"ZNeg", {0, -1}, 4}, {"ZPos", {0, 1}, 5}};

std::string Describe(WorldPosition _p) {
  return "voxel (" + std::to_string(_p.x) + ", " + std::to_string(_p.y) + ", " + std::to_string(_p.z) + ")";
}

// Each case runs on all four sides: where a voxel on the border sends its wake, in
// which order several go, and what a full buffer across the border leaves.
class ApplyFlowsBorderTest : public ApplyFlowsTest, public ::testing::WithParamInterface<BorderCase> {
 protected:
  static ChunkKey Beside() { return {GetParam().toward.x, GetParam().toward.z}; }
  /// The voxel of chunk (0, 0) on this border, _along it (0..15), at height _y.
  static WorldPosition OnBorder(int32_t _along, int32_t _y) {
    XZOffset toward = GetParam().toward;
    if (toward.x != 0) return {toward.x < 0 ? 0 : ChunkSize - 1, _y, _along};
    return {_along, _y, toward.z < 0 ? 0 : ChunkSize - 1};
  }
  static WorldPosition Across(WorldPosition _p) {
    return {_p.x + GetParam().toward.x, _p.y, _p.z + GetParam().toward.z};
  }
  /// The voxel's six neighbours in wake order.
  static std::vector<WorldPosition> Neighbors(WorldPosition _p) {
    return {{_p.x - 1, _p.y, _p.z}, {_p.x + 1, _p.y, _p.z}, {_p.x, _p.y + 1, _p.z},
            {_p.x, _p.y - 1, _p.z}, {_p.x, _p.y, _p.z - 1}, {_p.x, _p.y, _p.z + 1}};
  }
  /// The local indices, in the chunk beside, of the wakes that applying these
  /// border voxels sends there, in the flows map's enumeration order.
  std::vector<int32_t> WakesInEnumerationOrder() {
    std::vector<int32_t> wakes;
    FlowMap(World().Handle({0, 0}).flows.header).ForEachEntry([&](int32_t _v, int32_t) {
      wakes.push_back(IndexOf(Across({VoxelX(_v), VoxelY(_v), VoxelZ(_v)})));
    });
    return wakes;
  }
};

TEST_P(ApplyFlowsBorderTest, AWakeAcrossTheBorderIsQueuedInTheChunkBesideWhenThereIsOne) {
  const WorldPosition applied = OnBorder(7, 30);
  for (bool besidePresent : {true, false}) {
    SCOPED_TRACE(Describe(applied) + (besidePresent ? ", the chunk beside present" : ", no chunk beside"));
    NewWorld();
    World().AddChunk({0, 0});
    if (besidePresent) {
      World().AddChunk(Beside());
      ReserveBuffers(Beside(), 0, 8);
    }
    SetFlow({0, 0}, IndexOf(applied), 50);
    WaterChunkStats stats = ApplyOne();
    EXPECT_TRUE(World().IsActive(applied));
    for (WorldPosition n : Neighbors(applied))
      if (IsInsideChunk(n.x, n.z)) {
        EXPECT_TRUE(World().IsActive(n)) << Describe(n);
      }
    EXPECT_EQ(stats.voxelsWoken, besidePresent ? 6 : 5) << "a missing chunk is neither woken nor counted";
    if (!besidePresent) continue;
    EXPECT_EQ(PendingWakes(Beside()), std::vector<int32_t>{IndexOf(Across(applied))})
        << "the wake of " << Describe(Across(applied));
    EXPECT_FALSE(World().IsActive(Across(applied))) << "the bits beside wait for the update job";
    EXPECT_TRUE(IsWoken(Beside()));
  }
}

// Entries are applied in the map's enumeration order (buckets ascending, each
// chain from its head), which shows in the order of the wakes queued beside.
TEST_P(ApplyFlowsBorderTest, WakesAcrossTheBorderAreQueuedInTheFlowsMapsEnumerationOrder) {
  World().AddChunk(Beside());
  ReserveBuffers(Beside(), 0, 16);
  for (int32_t along : {9, 2, 5, 14}) SetFlow({0, 0}, IndexOf(OnBorder(along, 30 + along % 2)), 50);
  std::vector<int32_t> expected = WakesInEnumerationOrder();
  ApplyOne();
  EXPECT_EQ(PendingWakes(Beside()), expected);
}

// The buffer beside has room for two of the three wakes: they are queued in order,
// and the third fails there, with its voxel's mass written and its wakes before
// this side's made, and nothing after.
TEST_P(ApplyFlowsBorderTest, AFullBufferBesideEndsTheJobAtTheWakeThatFindsNoRoom) {
  World().AddChunk(Beside());
  ReserveBuffers(Beside(), 0, 64);
  auto& wakes = World().Handle(Beside()).pendingWakes;
  wakes.header->count = 62;
  for (int32_t along : {3, 6, 9}) SetFlow({0, 0}, IndexOf(OnBorder(along, 30)), 50);
  std::vector<int32_t> expected = WakesInEnumerationOrder();
  const int32_t failingIndex = expected.back();
  expected.pop_back();
  WorldPosition failing{};
  FlowMap(World().Handle({0, 0}).flows.header).ForEachEntry([&](int32_t _v, int32_t) {
    failing = {VoxelX(_v), VoxelY(_v), VoxelZ(_v)};
  });
  ASSERT_EQ(IndexOf(Across(failing)), failingIndex);
  SCOPED_TRACE("failing at the wake of " + Describe(failing));

  std::vector<WaterChunkStats> stats{{0, 0, 0, 0, 0, 0}};
  engine::JobReport report = RunApplyFlows({{0, 0}}, stats, 1);
  EXPECT_FALSE(report.succeeded);
  EXPECT_EQ(report.exceptionType, "System.IndexOutOfRangeException");
  EXPECT_EQ(report.message, "Index 64 is outside the UnsafeFixedBuffer capacity 64");
  EXPECT_EQ(std::vector<int32_t>(wakes.header->elements + 62, wakes.header->elements + wakes.header->count), expected);
  EXPECT_TRUE(IsWoken(Beside())) << "the wakes before the failing one listed it";
  EXPECT_EQ(World().Mass(failing), 50) << "the entry's mass was written before its wakes";
  EXPECT_TRUE(World().IsActive(failing));
  const std::vector<WorldPosition> neighbors = Neighbors(failing);
  for (int32_t order = 0; order < 6; ++order) {
    if (order == GetParam().wakeOrder) continue;
    EXPECT_EQ(World().IsActive(neighbors[order]), order < GetParam().wakeOrder)
        << Describe(neighbors[order]) << " is woken before the failing wake, and only then";
  }
  EXPECT_EQ(stats[0].voxelsWoken, 0) << "stats are not stored back";
  EXPECT_FALSE(IsWoken({0, 0}));
}

INSTANTIATE_TEST_SUITE_P(EverySide, ApplyFlowsBorderTest, ::testing::ValuesIn(BorderCases),
                         [](const ::testing::TestParamInfo<BorderCase>& _info) { return _info.param.name; });

// The wakes are made in the order of the entries, and a failing one ends the job
// there: the wakes before it stay, across other borders too, and nothing after
// it is written, neither the rest of its own voxel's wakes nor later entries.
TEST_F(ApplyFlowsTest, AFailingWakeEndsTheJobWithNothingWrittenThatComesAfterIt) {
  for (ChunkKey key : {ChunkKey{-1, 0}, {1, 0}, {0, -1}}) {
    World().AddChunk(key);
    ReserveBuffers(key, 0, 64);
  }
  auto& full = World().Handle({0, -1}).pendingWakes;
  full.header->count = 64;
  // No two of these share a neighbour, so a bit or wake can be traced to one entry. The first lies
  // on the x- border, the second on the z- border toward the full buffer, the last on the x+
  // border.
  const WorldPosition before{0, 1, 3}, failing{2, 1, 0}, after{5, 1, 5}, afterAcross{15, 1, 9};
  for (WorldPosition p : {before, failing, after, afterAcross}) SetFlow({0, 0}, IndexOf(p), 50);
  std::vector<int32_t> order;
  FlowMap(World().Handle({0, 0}).flows.header).ForEachEntry([&](int32_t _voxelIndex, int32_t) {
    order.push_back(_voxelIndex);
  });
  // The order depends on how the map spreads its keys. If that changes, the test stops here and
  // needs other positions that keep one entry before the failing one and two after it.
  ASSERT_EQ(order, (std::vector<int32_t>{IndexOf(before), IndexOf(failing), IndexOf(after), IndexOf(afterAcross)}));

  std::vector<WaterChunkStats> stats{{0, 0, 0, 0, 0, 0}};
  engine::JobReport report = RunApplyFlows({{0, 0}}, stats, 1);
  EXPECT_FALSE(report.succeeded);
  EXPECT_EQ(report.message, "Index 64 is outside the UnsafeFixedBuffer capacity 64");
  auto wakesOf = [&](ChunkKey _key) {
    const auto& wakes = World().Handle(_key).pendingWakes;
    return std::vector<int32_t>(wakes.header->elements, wakes.header->elements + wakes.header->count);
  };
  EXPECT_EQ(World().Mass(before), 50);
  EXPECT_EQ(wakesOf({-1, 0}), std::vector<int32_t>{VoxelIndex(15, 1, 3)}) << "woken before the failing wake";
  EXPECT_TRUE(IsWoken({-1, 0}));
  EXPECT_EQ(World().Mass(failing), 50);
  // Wakes go out as x-, x+, the two vertical ones, z-, z+, so four neighbours are active when
  // Z_NEG fails.
  for (WorldPosition p : {failing, WorldPosition{1, 1, 0}, {3, 1, 0}, {2, 2, 0}, {2, 0, 0}})
    EXPECT_TRUE(World().IsActive(p)) << "woken before Z_NEG: " << p.x << ", " << p.y << ", " << p.z;
  EXPECT_FALSE(World().IsActive({2, 1, 1})) << "Z_POS comes after the failing Z_NEG";
  EXPECT_EQ(full.header->count, 64);
  EXPECT_FALSE(IsWoken({0, -1}));
  for (WorldPosition p : {after, afterAcross}) {
    EXPECT_EQ(World().Mass(p), 0);
    EXPECT_FALSE(World().IsActive(p));
  }
  EXPECT_TRUE(wakesOf({1, 0}).empty()) << "the later entry's wake across the other border";
  EXPECT_FALSE(IsWoken({1, 0}));
  // Voxels of this chunk were written and set active, yet a failed job does not report the chunk
  // as woken.
  EXPECT_FALSE(IsWoken({0, 0}));
  EXPECT_EQ(stats[0].voxelsWoken, 0);
}

// However the application ends midway, the pendingWakes it leaves hold under
// their count only wakes written in this job, so the chunk-set update run next
// (which a game's host may well do) reads no slot of fresh memory. The fresh
// memory here holds a pattern that is no voxel index.
TEST_F(ApplyFlowsTest, AnAbortedApplicationLeavesOnlyWrittenWakesForTheUpdate) {
  struct Case {
    const char* name;
    const char* exceptionType;
    int32_t wokenCapacity;  ///< -1: one slot per key the job can get
    bool fullBufferAtZNeg;
    bool failSectionAllocation;
  };
  const Case cases[] = {
      {"a full pendingWakes", "System.IndexOutOfRangeException", -1, true, false},
      {"a full wokenChunks", "System.InvalidOperationException", 0, false, false},
      {"a failed allocation", "System.OutOfMemoryException", -1, false, true},
  };
  // The three entries share a bucket, whose chain the map's growth left in this
  // order: the border voxel (15, 30, 2) wakes across x+ and is applied, the voxel
  // of an empty section comes next, and (15, 30, 0) would wake across x+ (and z-
  // where that chunk is) after it.
  const WorldPosition appliedFirst{15, 30, 2}, newSection{7, 2, 5}, appliedLast{15, 30, 0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewWorld();
    World().AddChunk({0, 0});
    World().AddChunk({1, 0});
    if (c.fullBufferAtZNeg) {
      World().AddChunk({0, -1});
      ReserveBuffers({0, -1}, 0, 4);
      World().Handle({0, -1}).pendingWakes.header->count = 4;
    }
    ReserveBuffers({1, 0}, 0, 8);
    const auto& wakes = World().Handle({1, 0}).pendingWakes;
    memset(wakes.header->elements, 0xA5, 8 * sizeof(int32_t));
    World().SetMass(appliedLast, 1);  // its section exists: only the new section allocates
    for (WorldPosition p : {newSection, appliedLast, appliedFirst}) SetFlow({0, 0}, IndexOf(p), 50);
    std::vector<int32_t> order;
    FlowMap(World().Handle({0, 0}).flows.header).ForEachEntry([&](int32_t _v, int32_t) { order.push_back(_v); });
    ASSERT_EQ(order, (std::vector<int32_t>{IndexOf(appliedFirst), IndexOf(newSection), IndexOf(appliedLast)}));
    if (c.failSectionAllocation) Engine().FailNextAllocation(std::nullopt, VoxelsPerSection * sizeof(int32_t));

    std::vector<WaterChunkStats> stats;
    engine::JobReport report = RunApplyFlows({{0, 0}}, stats, 1, c.wokenCapacity);
    ASSERT_FALSE(report.succeeded);
    EXPECT_EQ(report.exceptionType, c.exceptionType);
    for (int32_t e = 0; e < wakes.header->count; ++e)
      EXPECT_TRUE(0 <= wakes.header->elements[e] && wakes.header->elements[e] < VoxelsPerChunk)
          << "slot " << e << " holds " << wakes.header->elements[e];
    engine::JobReport update = RunUpdateChunks({{1, 0}}, {});
    EXPECT_TRUE(update.succeeded) << update.message;
    EXPECT_TRUE(World().IsActive({16, 30, 2})) << "the wake written before the abort";
  }
}

// A lake released over 6 x 6 chunks: several steps of calculation and application
// give the same masses, bits and counters on 1 and on every worker, in both builds.
class FlowJobsDeterminismTest : public JobTest {
 protected:
  // Masses and bits are taken once at the end, counters after each step, so a difference that
  // evens out later can still show in the counters.
  struct Outcome {
    std::vector<int32_t> masses;
    std::vector<uint64_t> activeWords;
    std::vector<WaterChunkStats> stats;
  };

  // Compares bytes, so a counter added to the struct is covered without a change here. It relies
  // on a struct without padding, whose bytes could differ between equal values.
  static bool StatsEqual(const WaterChunkStats& _a, const WaterChunkStats& _b) {
    return memcmp(&_a, &_b, sizeof(_a)) == 0;
  }

  Outcome Run(int32_t _workers) {
    NewWorld();
    std::vector<ChunkKey> keys;
    for (int32_t x = -3; x < 3; ++x)
      for (int32_t z = -3; z < 3; ++z) {
        World().AddChunk({x, z});
        keys.push_back({x, z});
      }
    // The fixed seed gives the same lake on each call. The draws for a position stand in braces,
    // which C++ evaluates left to right, so x, y and z take them in a fixed order.
    std::mt19937 random(42);
    for (int32_t i = 0; i < 3000; ++i) {
      // 96 is six chunks of 16, shifted to -48 to 47, so each position falls into one of the added
      // chunks.
      WorldPosition p{static_cast<int32_t>(random() % 96) - 48, static_cast<int32_t>(random() % 40),
                      static_cast<int32_t>(random() % 96) - 48};
      World().SetMass(p, static_cast<int32_t>(random() % 40000));
      World().SetState(p, static_cast<WaterVoxelState>(random() % 8 == 0 ? random() % 64 : 0));
      World().SetActive(p, true);
    }
    World().SetGroundWater(3, 3, 2, 6);
    Outcome outcome;
    for (int32_t step = 0; step < 6; ++step) {
      // A chunk has four side faces of 16 x 256 voxels, and one voxel lies across from each face
      // voxel, so 16384 items are enough for a step.
      for (ChunkKey key : keys) ReserveBuffers(key, 16 * 256 * 4, 16 * 256 * 4);
      std::vector<WaterChunkStats> calc, apply;
      EXPECT_TRUE(RunCalcFlows(keys, calc, _workers).succeeded);
      EXPECT_TRUE(RunApplyFlows(keys, apply, _workers).succeeded);
      for (ChunkKey key : keys) {
        const WaterDataHandle& chunk = World().Handle(key);
        FlowMap(chunk.flows.header).ClearUsedSlots();
        auto& wakes = chunk.pendingWakes;
        // The next calculation would not visit these voxels without their bits. Setting bits gives
        // the same result in any order, so the order of the queue has no effect.
        for (int32_t e = 0; e < wakes.header->count; ++e) SetActive(chunk.activeVoxels, wakes.header->elements[e]);
        wakes.header->count = 0;
      }
      outcome.stats.insert(outcome.stats.end(), calc.begin(), calc.end());
      outcome.stats.insert(outcome.stats.end(), apply.begin(), apply.end());
    }
    for (ChunkKey key : keys) {
      const WaterDataHandle& chunk = World().Handle(key);
      for (int32_t v = 0; v < VoxelsPerChunk; ++v) outcome.masses.push_back(ReadMass(chunk, v));
      outcome.activeWords.insert(outcome.activeWords.end(), chunk.activeVoxels,
                                 chunk.activeVoxels + ActiveWordsPerChunk);
    }
    return outcome;
  }
};

TEST_F(FlowJobsDeterminismTest, SameResultOnAnyWorkerCountAndBuild) {
  ASSERT_EQ(Engine().Initialize(0), 0);
  // The reference is one worker on build 0. The loop repeats this very combination, which also
  // checks that two equal runs agree.
  Outcome baseline = Run(1);
  for (int32_t build : {0, 1}) {
    ASSERT_EQ(Engine().Initialize(build), 0);
    for (int32_t workers : {1, 2, 4, 0}) {
      SCOPED_TRACE(::testing::Message() << "build " << build << ", workers " << workers);
      Outcome outcome = Run(workers);
      EXPECT_TRUE(outcome.masses == baseline.masses);
      EXPECT_TRUE(outcome.activeWords == baseline.activeWords);
      // Has to hold before the loop, which indexes both vectors. Six steps of two jobs over 36
      // chunks give 432 elements.
      ASSERT_EQ(outcome.stats.size(), baseline.stats.size());
      for (size_t i = 0; i < outcome.stats.size(); ++i) EXPECT_TRUE(StatsEqual(outcome.stats[i], baseline.stats[i]));
    }
  }
}

}  // namespace
}  // namespace voxelwater
