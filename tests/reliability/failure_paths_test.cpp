// The failure paths: a buffer too small for a step ends the job with the exact
// report, the engine goes on serving other worlds, the failed world refuses to step
// until it is reloaded and then steps normally. And jobs handed nothing to do
// (an empty store, a key the store lacks, empty collections) do nothing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/reliability/world_recipe.h"
#include "tests/support/engine_fixture.h"
#include "tests/water/job_fixture.h"

namespace voxelwater::reliability {
namespace {

using testing::EngineTest;
using world::World;

/// The most entries a buffer may hold in the capped worlds below.
constexpr int32_t Cap = 8;

/// A wall of water along the border of chunk (0, 0) to (1, 0): 32 voxels send
/// water across it in the first step.
WorldRecipe WallAgainstTheBorder() {
  WorldRecipe recipe;
  recipe.chunks = {{0, 0}, {1, 0}};
  recipe.water = {{{{15, 0, 0}, {15, 3, 7}}, FullMass}};
  return recipe;
}

/// The same wall closed toward (1, 0) and lifted one voxel: nothing crosses the
/// border, but the falling and spreading water changes border voxels whose wakes
/// go to (1, 0).
WorldRecipe ClosedWallFallingBesideTheBorder() {
  WorldRecipe recipe;
  recipe.chunks = {{0, 0}, {1, 0}};
  recipe.states = {{{{15, 0, 0}, {15, 8, 7}}, BlockedXPos}};
  recipe.water = {{{{15, 5, 0}, {15, 8, 7}}, FullMass}};
  return recipe;
}

/// A puddle in the middle of chunk (0, 0), far from every border.
WorldRecipe PuddleInTheMiddle() {
  WorldRecipe recipe;
  recipe.chunks = {{0, 0}, {1, 0}};
  recipe.water = {{{{6, 0, 6}, {9, 2, 9}}, FullMass}};
  recipe.steps = 30;
  return recipe;
}

struct OverflowCase {
  std::string name;
  WorldRecipe (*recipe)();
  std::string job;
};

void PrintTo(const OverflowCase& _case, std::ostream* _out) { *_out << _case.name; }

class OverflowTest : public EngineTest, public ::testing::WithParamInterface<std::tuple<OverflowCase, int32_t>> {
 protected:
  void TearDown() override {
    std::filesystem::remove(saved_);
    EngineTest::TearDown();
  }

  /// Digest of the recipe's world after _steps steps, stepped without any cap.
  uint64_t UncappedDigest(const WorldRecipe& _recipe, int32_t _steps) {
    World world(Engine());
    BuildWorld(_recipe, world);
    for (int32_t step = 0; step < _steps; ++step) EXPECT_TRUE(world.Step().Succeeded());
    return world.Digest();
  }

  const std::filesystem::path saved_ =
      std::filesystem::temp_directory_path() / ("voxelwater_puddle_" + std::to_string(getpid()));
};

TEST_P(OverflowTest, FailsTheStepExactlyAndOnlyAReloadLetsTheWorldStepAgain) {
  const auto& [overflow, workers] = GetParam();
  const WorldRecipe puddle = PuddleInTheMiddle();
  const uint64_t puddleDigest = UncappedDigest(puddle, puddle.steps);
  {
    World saved(Engine());
    BuildWorld(puddle, saved);
    saved.Save(saved_);
  }

  World world(Engine(), {.workerCount = workers, .bufferCapacityCap = Cap});
  BuildWorld(overflow.recipe(), world);
  world::StepReport report = world.Step();
  ASSERT_FALSE(report.Succeeded());
  EXPECT_EQ(report.failure->job, overflow.job);
  EXPECT_EQ(report.failure->exceptionType, "System.IndexOutOfRangeException");
  EXPECT_EQ(report.failure->message, "Index 8 is outside the UnsafeFixedBuffer capacity 8");
  EXPECT_TRUE(world.HasFailed());
  EXPECT_THROW(world.Step(), world::WorldError);
  EXPECT_THROW(world.Step(), world::WorldError) << "refused again, not stepped";

  EXPECT_EQ(UncappedDigest(puddle, puddle.steps), puddleDigest) << "the engine no longer steps other worlds alike";

  world.Reload(saved_);
  EXPECT_FALSE(world.HasFailed());
  for (int32_t step = 0; step < puddle.steps; ++step) ASSERT_TRUE(world.Step().Succeeded()) << "step " << step;
  EXPECT_EQ(world.Digest(), puddleDigest) << "the reloaded world, still capped, steps as an uncapped one";
}

INSTANTIATE_TEST_SUITE_P(
    Buffers, OverflowTest,
    ::testing::Combine(::testing::Values(OverflowCase{"IncomingFlows", WallAgainstTheBorder, "calc flows"},
                                         OverflowCase{"PendingWakes", ClosedWallFallingBesideTheBorder, "apply flows"}),
                       ::testing::Values(1, 0)),
    [](const auto& _info) {
      int32_t workers = std::get<1>(_info.param);
      return std::get<0>(_info.param).name + (workers == 0 ? "OnEveryWorker" : "OnOneWorker");
    });

}  // namespace
}  // namespace voxelwater::reliability

namespace voxelwater::testing {
namespace {

class NothingToDoTest : public JobTest {
 protected:
  /// Chunk (1, 0) with one active full voxel, which any job that ran on it would move.
  void AddActiveWater() {
    World().AddChunk({1, 0});
    World().SetMass({20, 5, 5}, FullMass);
    World().SetActive({20, 5, 5}, true);
  }
  bool AnyWoken() const { return wokenChunks_.header != nullptr && !ChunkKeySet(wokenChunks_.header).IsEmpty(); }
};

TEST_F(NothingToDoTest, ParallelJobsOverAnEmptyStoreOrWithoutKeysChangeNothing) {
  const std::vector<ChunkKey> none;
  const std::vector<ChunkKey> origin = {{0, 0}};
  struct Case {
    const char* name;
    bool emptyStore;
    const std::vector<ChunkKey>& keys;
    bool apply;  ///< the flow application, else the calculation
  };
  const Case cases[] = {{"calc flows over an empty store", true, origin, false},
                        {"calc flows without keys", false, none, false},
                        {"apply flows over an empty store", true, origin, true},
                        {"apply flows without keys", false, none, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewWorld();
    if (!c.emptyStore) AddActiveWater();
    const uint64_t before = World().Digest();
    std::vector<WaterChunkStats> stats(c.keys.size(), WaterChunkStats{7, 7, 7, 7, 7, 7});
    engine::JobReport report = c.apply ? RunApplyFlows(c.keys, stats) : RunCalcFlows(c.keys, stats);
    ASSERT_TRUE(report.succeeded);
    EXPECT_EQ(World().Digest(), before);
    for (const WaterChunkStats& s : stats)
      EXPECT_TRUE(s.chunksProcessed == 7 && s.flowCount == 7 && s.voxelsWoken == 7) << "counters changed";
    if (c.apply) {
      EXPECT_TRUE(Settled().empty());
      EXPECT_FALSE(AnyWoken());
    }
  }
}

TEST_F(NothingToDoTest, SingleJobsWithoutChangesOrChunksToUpdateChangeNothing) {
  AddActiveWater();
  const uint64_t before = World().Digest();
  ASSERT_TRUE(RunCollectChunks().succeeded);
  ASSERT_TRUE(RunUpdateChunks({}, {}).succeeded);
  EXPECT_EQ(World().Digest(), before);
  EXPECT_EQ(ActiveChunks().Count(), 0);

  ActiveChunks().TryAdd({0, 0}, 0, PersistentAllocator);
  ASSERT_TRUE(RunUpdateChunks({}, {{0, 0}}).succeeded);
  EXPECT_TRUE(IsActiveChunk({0, 0})) << "a settled key the store lacks stays in the set";
  EXPECT_EQ(World().Digest(), before);
}

}  // namespace
}  // namespace voxelwater::testing
