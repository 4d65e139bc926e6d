// Water falling against a wall on each of a chunk's four borders: nothing crosses
// the walls, yet every voxel whose mass changes wakes its neighbour beyond the
// border, which lies asleep, so a wake lost there shows at once, in the plain
// rules' comparison and in the step checks.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/reliability/reliability_engine.h"
#include "tests/reliability/setting_comparison.h"
#include "tests/reliability/world_recipe.h"

namespace voxelwater::reliability {
namespace {

using world::WorldPosition;

/// The 3 x 3 chunks around (0, 0), and in (0, 0) one column of water by the middle
/// of each border, closed toward the chunk beside, as is the voxel facing it there.
WorldRecipe WaterFallingAgainstEveryBorder() {
  struct Wall {
    WorldPosition column;  ///< in chunk (0, 0)
    WorldPosition beyond;  ///< the column facing it in the chunk beside
    WaterVoxelState closed, facing;
  };
  const Wall walls[] = {{{0, 0, 7}, {-1, 0, 7}, BlockedXNeg, BlockedXPos},
                        {{15, 0, 8}, {16, 0, 8}, BlockedXPos, BlockedXNeg},
                        {{7, 0, 0}, {7, 0, -1}, BlockedZNeg, BlockedZPos},
                        {{8, 0, 15}, {8, 0, 16}, BlockedZPos, BlockedZNeg}};
  WorldRecipe recipe;
  for (int32_t x = -1; x <= 1; ++x)
    for (int32_t z = -1; z <= 1; ++z) recipe.chunks.push_back({x, z});
  for (const Wall& wall : walls) {
    auto column = [](WorldPosition _p, int32_t _top) { return VoxelBox{_p, {_p.x, _top, _p.z}}; };
    recipe.states.push_back({column(wall.column, 20), wall.closed});
    recipe.states.push_back({column(wall.beyond, 20), wall.facing});
    recipe.water.push_back({column({wall.column.x, 12, wall.column.z}, 16), FullMass});
  }
  recipe.steps = 16;
  return recipe;
}

class BorderWakesTest : public ReliabilityTest {};

TEST_F(BorderWakesTest, VoxelsBeyondEveryBorderAreWokenAsThePlainRulesWakeThem) {
  const RunSetting settings[] = {{0, 1}, {1, 4}};
  EXPECT_EQ(FindFault(Engine(), WaterFallingAgainstEveryBorder(), settings), std::nullopt);
}

TEST_F(BorderWakesTest, AValidatedWorldFindsEveryWakeBeyondABorder) {
  world::World world(Engine(), {.validate = true});
  const WorldRecipe recipe = WaterFallingAgainstEveryBorder();
  BuildWorld(recipe, world);
  for (int32_t step = 0; step < recipe.steps; ++step) ASSERT_TRUE(world.Step().Succeeded());
}

}  // namespace
}  // namespace voxelwater::reliability
