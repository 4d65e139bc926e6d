// Building a world from a scenario, and the rain: what lands in the world, and
// that every placed voxel is recorded as a change so the first step wakes it.
#include "simulator/scenario_world.h"

#include <gtest/gtest.h>

#include "simulator/scenario_file.h"
#include "tests/support/engine_fixture.h"
#include "water/water_voxel_state.h"

namespace voxelwater::simulator {
namespace {

using testing::EngineTest;
using world::World;

Scenario Parse(const std::string& _text) { return ParseScenario({_text, "test.toml", "test", std::nullopt}); }

/// Two chunks along x, ground up to y = 4 with a rock on it, a box of water over
/// the rock and the ground, a band of ground water and a closed face.
const char* const Pond = R"(
  [world]
  chunks = [2, 1]
  [terrain]
  height = 4
  [[solid]]
  min = [10, 4, 0]
  max = [11, 5, 15]
  [[faces]]
  min = [20, 6, 3]
  max = [20, 6, 3]
  close = ["-x", "up"]
  [[ground_water]]
  min = [30, 0]
  max = [31, 1]
  bottom = 2
  top = 3
  [[water]]
  min = [8, 4, 0]
  max = [13, 5, 15]
  mass = 5000
)";

using ScenarioWorldTest = EngineTest;

TEST_F(ScenarioWorldTest, PlacesTheScenarioAndRecordsEveryWetVoxelAsChanged) {
  World world(Engine());
  BuildWorld(Parse(Pond), world);

  EXPECT_EQ(world.ChunkKeys().size(), 2u);
  EXPECT_TRUE(IsSolid(world.State({31, 3, 15})));
  EXPECT_FALSE(IsSolid(world.State({31, 4, 15})));
  // The rock stays dry; the rest of the box is wet.
  EXPECT_EQ(world.Mass({10, 4, 7}), 0);
  EXPECT_EQ(world.Mass({9, 5, 7}), 5000);
  EXPECT_EQ(world.State({20, 6, 3}), BlockedXNeg | BlockedUp);
  // Ground water is carved out of the ground, open and full.
  EXPECT_TRUE(world.IsInGroundWaterLayer({30, 2, 1}));
  EXPECT_EQ(world.State({30, 2, 1}), 0);
  EXPECT_EQ(world.Mass({30, 3, 1}), FullMass);
  EXPECT_FALSE(world.IsInGroundWaterLayer({30, 4, 1}));

  constexpr int32_t wetVoxels = 4 * 2 * 16;  // the box without the rock's 2 x 2 x 16
  constexpr int32_t groundWaterVoxels = 2 * 2 * 2;
  EXPECT_EQ(world.PendingChangeCount(), wetVoxels + groundWaterVoxels);
  EXPECT_EQ(world.TotalMass().outsideGroundWater, int64_t{wetVoxels} * 5000);

  world::StepReport report = world.Step();
  ASSERT_TRUE(report.Succeeded());
  EXPECT_GT(report.stats.voxelsProcessed, wetVoxels);
  EXPECT_GT(report.stats.flowCount, 0);
}

TEST_F(ScenarioWorldTest, RainIsRepeatableStaysUnderItsCloudAndCountsWhatItAdds) {
  Scenario scenario = Parse(R"(
    [world]
    chunks = [2, 2]
    [terrain]
    height = 3
    [rain]
    drops = 50
    mass = 300
    min = [4, 20]
    max = [9, 22]
    seed = 9
  )");
  auto rainOnce = [&](World& _world) {
    BuildWorld(scenario, _world);
    RainMaker rain(*scenario.rain, DefaultRainHeight(scenario));
    return rain.Drop(_world);
  };
  World first(Engine()), second(Engine());
  int64_t added = rainOnce(first);
  EXPECT_EQ(added, 50 * 300);
  EXPECT_EQ(rainOnce(second), added);
  EXPECT_EQ(first.Digest(), second.Digest());
  EXPECT_EQ(first.TotalMass().outsideGroundWater, added);
  EXPECT_EQ(first.PendingChangeCount(), 50);

  int32_t height = DefaultRainHeight(scenario);
  int64_t underCloud = 0;
  for (int32_t x = 4; x <= 9; ++x)
    for (int32_t z = 20; z <= 22; ++z) underCloud += first.Mass({x, height, z});
  EXPECT_EQ(underCloud, added);
}

TEST_F(ScenarioWorldTest, RainDoesNotFallIntoRockOrPastFullVoxels) {
  Scenario scenario = Parse(R"(
    [world]
    chunks = [1, 1]
    [terrain]
    height = 10
    [rain]
    drops = 4
    mass = 30000
    height = 5
  )");
  World world(Engine());
  BuildWorld(scenario, world);
  RainMaker inRock(*scenario.rain, 0);
  EXPECT_EQ(inRock.Drop(world), 0);

  scenario.rain->height = 10;
  scenario.rain->columns = {3, 3, 3, 3};
  RainMaker onOneVoxel(*scenario.rain, 0);
  EXPECT_EQ(onOneVoxel.Drop(world), MaxCompressedMass);
  EXPECT_EQ(world.Mass({3, 10, 3}), MaxCompressedMass);
}

}  // namespace
}  // namespace voxelwater::simulator
