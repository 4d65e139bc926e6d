// Water that a step sends across a chunk border waits in the receiving chunk's
// incomingFlows until that chunk's flow application merges it. A chunk that the
// step does not simulate would keep it there, outside the world's masses and its
// saved file. Found by the world-step fuzzer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/reliability/reliability_engine.h"
#include "tests/reliability/world_recipe.h"

namespace voxelwater::reliability {
namespace {

using world::World;

/// A change in chunk (0, 0) wakes the full voxel beside it in chunk (1, 0), which
/// spreads into (0, 0) and into (1, 1). The step simulates (0, 0) and the ring
/// around it, (1, 0); (1, 1) lies diagonally and is not simulated.
WorldRecipe SpreadIntoADiagonalChunk() {
  WorldRecipe recipe;
  recipe.chunks = {{0, 0}, {1, 0}, {1, 1}};
  recipe.sections = {{{1, 0}, 0, FullMass}};
  recipe.water = {{{{15, 1, 15}, {15, 1, 15}}, 0}};
  return recipe;
}

class WaterInFlightTest : public ReliabilityTest {
 protected:
  void TearDown() override {
    std::filesystem::remove(saved_);
    ReliabilityTest::TearDown();
  }

  const std::filesystem::path saved_ =
      std::filesystem::temp_directory_path() / ("voxelwater_in_flight_" + std::to_string(getpid()));
};

TEST_F(WaterInFlightTest, AStepKeepsTheWaterItSendsIntoAChunkItDoesNotSimulate) {
  World world(Engine());
  BuildWorld(SpreadIntoADiagonalChunk(), world);
  const int64_t poured = world.TotalMass().outsideGroundWater;
  ASSERT_TRUE(world.Step().Succeeded());
  EXPECT_EQ(world.TotalMass().outsideGroundWater, poured) << "water sent into chunk (1, 1) is not in the world";

  world.Save(saved_);
  World loaded = World::Load(Engine(), saved_);
  for (int32_t step = 0; step < 20; ++step) ASSERT_TRUE(loaded.Step().Succeeded());
  EXPECT_EQ(loaded.TotalMass().outsideGroundWater, poured) << "saving after the step lost water";
}

}  // namespace
}  // namespace voxelwater::reliability
