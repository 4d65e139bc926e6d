// Edits of many voxels at once and the ground: what each changes, that a region
// reaching outside the world is refused by name with nothing changed, and that
// terrain over part of a chunk or away from the origin lands where it is given.
#include "world/world_edits.h"

#include "tests/world/world_fixture.h"
#include "world/terrain.h"

namespace voxelwater::testing {
namespace {

using world::ColumnRect;
using world::VoxelBox;

using WorldEditsTest = EngineTest;

TEST_F(WorldEditsTest, WaterFillsOpenVoxelsOnlyAndCountsWhatItAdds) {
  World world(Engine());
  AddChunks(world, {-1, 0}, {0, 0});
  world::FillSolid(world, {-1, 0, 0, 0, 1, 0});
  world::PlaceGroundWater(world, {-2, 0, -2, 0}, 0, 2);
  int64_t added = world::PourWater(world, {-2, 0, 0, 1, 3, 1}, 1000);
  // 4 x 4 x 2 voxels: 4 solid, 3 ground water, 25 poured.
  EXPECT_EQ(added, 25 * 1000);
  EXPECT_EQ(world.Mass({-1, 0, 0}), 0);
  EXPECT_EQ(world.Mass({-2, 1, 0}), FullMass);
  EXPECT_EQ(world.Mass({1, 3, 1}), 1000);
  EXPECT_EQ(world.PendingChangeCount(), 25 + 3);
  EXPECT_EQ(world.TotalMass().outsideGroundWater, 25 * 1000);

  world::CloseFaces(world, {0, 3, 0, 0, 3, 0}, BlockedUp);
  world::CloseFaces(world, {0, 3, 0, 0, 3, 0}, BlockedXNeg);
  EXPECT_EQ(world.State({0, 3, 0}), BlockedUp | BlockedXNeg);
}

TEST_F(WorldEditsTest, RegionsOutsideTheWorldAreRefusedByNameChangingNothing) {
  World world(Engine());
  AddChunks(world, {0, 0}, {1, 0});
  world::PourWater(world, {0, 0, 0, 3, 3, 3}, FullMass);
  const uint64_t digest = world.Digest();
  ExpectErrorMentioning<std::out_of_range>([&] { world::PourWater(world, {30, 0, 0, 32, 0, 0}, 5); },
                                           {"box (30, 0, 0)..(32, 0, 0)", "chunk (2, 0)"});
  ExpectErrorMentioning<std::out_of_range>([&] { world::FillSolid(world, {0, 250, 0, 0, 256, 0}); },
                                           {"y must stay within 0..255"});
  ExpectErrorMentioning<std::out_of_range>([&] { world::CloseFaces(world, {3, 0, 0, 2, 0, 0}, BlockedUp); },
                                           {"minimum corner"});
  ExpectErrorMentioning<std::invalid_argument>([&] { world::PourWater(world, {0, 0, 0, 0, 0, 0}, -1); },
                                               {"mass -1", "0..58500"});
  ExpectErrorMentioning<std::out_of_range>(
      [&] { world::PlaceGroundWater(world, ColumnRect{0, -1, 0, 0}, 0, 3); }, {"columns (0, -1)..(0, 0)", "chunk (0, -1)"});
  ExpectErrorMentioning<std::out_of_range>([&] { world::PlaceGroundWater(world, ColumnRect{0, 0, 0, 0}, 4, 3); },
                                           {"y 4..3"});
  ExpectErrorMentioning<std::out_of_range>(
      [&] { world::PlaceTerrain(world, world::TerrainHeights(20, 0, 13, 1, std::vector<int32_t>(13, 5))); },
      {"chunk (2, 0)"});
  EXPECT_EQ(world.Digest(), digest);
}

TEST_F(WorldEditsTest, GivenHeightsLandOnTheirColumnsAndNowhereElse) {
  World world(Engine());
  AddChunks(world, {-1, 0}, {0, 0});
  // Two columns across the chunk border, the second full to the top.
  world::PlaceTerrain(world, world::TerrainHeights(-1, 4, 2, 1, {3, ChunkHeight}));
  EXPECT_TRUE(IsSolid(world.State({-1, 2, 4})));
  EXPECT_FALSE(IsSolid(world.State({-1, 3, 4})));
  EXPECT_TRUE(IsSolid(world.State({0, 255, 4})));
  EXPECT_FALSE(IsSolid(world.State({1, 0, 4})));
  EXPECT_FALSE(IsSolid(world.State({0, 0, 5})));

  ExpectErrorMentioning<std::invalid_argument>([] { world::TerrainHeights(0, 0, 2, 2, {1, 2, 3}); },
                                               {"given 3 heights"});
  ExpectErrorMentioning<std::invalid_argument>([] { world::TerrainHeights(0, 0, 1, 1, {257}); }, {"0..256"});
}

TEST_F(WorldEditsTest, GeneratedTerrainFillsWholeSectionsWhereAChunkIsCovered) {
  World world(Engine());
  world.AddChunk({0, 0});
  world::Terrain flat;
  flat.height = 10;
  world::PlaceTerrain(world, world::TerrainHeights(flat, ChunkSize, ChunkSize));
  // y 0..7 as two whole sections, y 8 and 9 voxel by voxel.
  EXPECT_EQ(world.Handle({0, 0}).stateSections[0], nullptr);
  EXPECT_TRUE(IsSolid(world.State({7, 9, 7})));
  EXPECT_FALSE(IsSolid(world.State({7, 10, 7})));
}

}  // namespace
}  // namespace voxelwater::testing
