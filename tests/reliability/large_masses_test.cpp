// A world file may carry any 32-bit mass, far beyond what a game ever holds. The
// rules then work as every mass addition of the flow application does, wrapping
// around in 32 bits instead of overflowing, so that no mass is undefined behaviour
// and both builds agree. Found by the world-file fuzzer under UBSan.
#include <gtest/gtest.h>

#include "tests/reliability/world_recipe.h"
#include "tests/support/engine_fixture.h"

namespace voxelwater::reliability {
namespace {

using world::World;

constexpr WaterVoxelState SidesClosed = BlockedXNeg | BlockedXPos | BlockedZNeg | BlockedZPos;

using LargeMassesTest = testing::EngineTest;

// Source and receiver each hold 1277952000: their sum wraps around, so the room
// below is the source's mass, and half of it falls.
TEST_F(LargeMassesTest, AFallWhoseSumPassesTheLargestMassWrapsAround) {
  constexpr int32_t Huge = 1277952000;
  WorldRecipe recipe;
  recipe.chunks = {{0, 0}};
  recipe.states = {{{{5, 10, 5}, {5, 10, 5}}, SidesClosed | BlockedDown},
                   {{{5, 11, 5}, {5, 11, 5}}, SidesClosed | BlockedUp}};
  recipe.water = {{{{5, 10, 5}, {5, 11, 5}}, Huge}};
  for (int32_t build : {0, 1}) {
    if (Engine().Initialize(build) != 0) continue;
    World world(Engine());
    BuildWorld(recipe, world);
    ASSERT_TRUE(world.Step().Succeeded());
    EXPECT_EQ(world.Mass({5, 11, 5}), Huge / 2) << "build " << build;
    EXPECT_EQ(world.Mass({5, 10, 5}), Huge + Huge / 2) << "build " << build;
  }
}

}  // namespace
}  // namespace voxelwater::reliability
