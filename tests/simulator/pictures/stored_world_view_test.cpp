// What the pictures read of a stored world, and the worlds too spread out to draw.
#include "simulator/pictures/stored_world_view.h"

#include <gtest/gtest.h>

#include "simulator/user_error.h"
#include "tests/support/engine_fixture.h"

namespace voxelwater::simulator {
namespace {

using StoredWorldViewTest = testing::EngineTest;

TEST_F(StoredWorldViewTest, ReadsColumnsWhereChunksAre) {
  world::World world(Engine());
  world.AddChunk({-1, 2});
  world.SetMass({-3, 7, 40}, 1234);
  world.SetGroundWater(-3, 40, 0, 2);
  StoredWorldView view(world);
  ColumnRect bounds = view.Bounds();
  EXPECT_EQ(bounds.minX, -16);
  EXPECT_EQ(bounds.maxZ, 47);
  ColumnSamples column;
  ASSERT_TRUE(view.ReadColumn(-3, 40, column));
  EXPECT_EQ(column[7].mass, 1234);
  EXPECT_TRUE(column[2].groundWater);
  EXPECT_FALSE(column[3].groundWater);
  EXPECT_FALSE(view.ReadColumn(0, 40, column));
}

TEST_F(StoredWorldViewTest, ChunksTooFarApartToDrawAreRefused) {
  // Far enough apart that their columns' distance passes 32 bits.
  for (int32_t far : {1 << 26, 1 << 20}) {
    SCOPED_TRACE(far);
    world::World world(Engine());
    world.AddChunk({-far, 0});
    world.AddChunk({far, 0});
    EXPECT_THROW(StoredWorldView{world}, UserError);
  }
}

}  // namespace
}  // namespace voxelwater::simulator
