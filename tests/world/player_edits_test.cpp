// The player's edits: where each puts or takes water and rock, that what it
// reports added and removed is what the world's mass says, that every change is
// recorded for the next step, and the errors for bad arguments.
#include "world/player_edits.h"

#include "tests/world/world_fixture.h"

namespace voxelwater::testing {
namespace {

using world::EditResult;
using PlayerEditsTest = EngineTest;

// Water outside ground-water layers only. The tests take its difference around an edit and compare
// it with the edit's own added and removed, so water that a layer absorbs counts as gone.
int64_t FreeWater(const World& _world) { return _world.TotalMass().outsideGroundWater; }

/// Two chunks side by side along x, solid up to y 9 everywhere.
void BuildFloor(World& _world) {
  // These chunks give the tests x 0..31 and z 0..15, with the chunk border between x 15 and x 16.
  AddChunks(_world, {0, 0}, {1, 0});
  for (ChunkKey key : _world.ChunkKeys())
    for (int32_t section = 0; section < 2; ++section) _world.FillSectionState(key, section, Solid);
  // Sections 0 and 1 reach y 7, so y 8 and 9 are closed voxel by voxel. The first open voxel of a
  // column is at y 10, the height most expectations below start from.
  for (int32_t x = 0; x < 32; ++x)
    for (int32_t z = 0; z < 16; ++z) _world.SetState({x, 8, z}, Solid);
  for (int32_t x = 0; x < 32; ++x)
    for (int32_t z = 0; z < 16; ++z) _world.SetState({x, 9, z}, Solid);
}

TEST_F(PlayerEditsTest, PourSpreadsItsMassEvenlyOnTopOfEachColumnAcrossChunks) {
  World world(Engine());
  BuildFloor(world);
  world.SetMass({16, 10, 5}, 700);  // a wet column: the pour lands above its water
  world.SetState({14, 10, 5}, Solid);  // a raised column: the pour lands on it
  int64_t before = FreeWater(world);

  // Radius 2 around (15, 5) covers 13 columns on both sides of the chunk border.
  EditResult result = world::PourOnDisc(world, 15, 5, 2, 13 * 100 + 4);
  EXPECT_EQ(result.added, 13 * 100 + 4);
  EXPECT_EQ(result.removed, 0);
  EXPECT_EQ(result.changedVoxels, 13);
  EXPECT_EQ(FreeWater(world) - before, result.added);
  // Equal to the 13 poured voxels because the direct SetMass and SetState calls of the setup
  // record no change; only the edit does.
  EXPECT_EQ(world.PendingChangeCount(), 13);
  EXPECT_EQ(world.Mass({15, 10, 3}), 101) << "the first columns of the disc take the remainder";
  EXPECT_EQ(world.Mass({15, 10, 7}), 100);
  // The 700 at y 10 is not topped up: a disc pour starts a new voxel above the water.
  // FillToHeight, tested further down, does top up a partly filled voxel.
  EXPECT_EQ(world.Mass({16, 11, 5}), 100);
  EXPECT_EQ(world.Mass({14, 11, 5}), 100);
  EXPECT_EQ(world.Mass({15, 10, 5}), 100);
}

TEST_F(PlayerEditsTest, PourSkipsColumnsOutsideTheWorldAndColumnsFullToTheTop) {
  World world(Engine());
  world.AddChunk({0, 0});
  for (int32_t y = 0; y < ChunkHeight; ++y) world.SetState({1, y, 0}, Solid);
  // Of the five columns of radius 1 around (0, 0), two lie outside the world and
  // one is rock to the top: the other two take the whole mass.
  EditResult result = world::PourOnDisc(world, 0, 0, 1, 58500);
  EXPECT_EQ(result.added, 58500);
  // The split is over the columns that can take water, 58500 / 2 = 29250, not over the five of the
  // disc, which would give 11700. There is no floor here, so the water lies at y 0.
  EXPECT_EQ(world.Mass({0, 0, 0}), 29250);
  EXPECT_EQ(world.Mass({0, 0, 1}), 29250);
}

TEST_F(PlayerEditsTest, RemoveAndRockReportTheWaterTheyTookAndGroundWaterStays) {
  World world(Engine());
  BuildFloor(world);
  world.SetGroundWater(3, 3, 10, 11);
  world.SetMass({3, 10, 3}, FullMass);
  // The box of 3 x 5 x 3 voxels covers y 10..14, wider than the disc removed below, so its corner
  // columns stay wet for the rock to displace.
  PourWater(world, {2, 10, 2}, {4, 14, 4}, 5000);
  world.SetMass({3, 10, 3}, FullMass);
  world.SetMass({3, 11, 3}, FullMass);
  int64_t before = FreeWater(world);

  EditResult removed = world::RemoveFromDisc(world, 3, 3, 1);
  // Five columns of five voxels hold 25 x 5000, less the two ground-water voxels of column (3, 3):
  // 23 x 5000 = 115000.
  EXPECT_EQ(removed.removed, 5 * 5 * 5000 - 2 * 5000);
  EXPECT_EQ(before - FreeWater(world), removed.removed);
  EXPECT_EQ(world.Mass({3, 10, 3}), FullMass) << "ground water was removed";
  // Column (2, 2) is one step off in both x and z, a squared distance of 2, which is more than the
  // squared radius of 1.
  EXPECT_EQ(world.Mass({2, 12, 2}), 5000) << "a column outside the disc lost water";

  before = FreeWater(world);
  EditResult rock = world::PlaceRock(world, world::Ball({2, 12, 2}, 1));
  // The three are (2, 11, 2), (2, 12, 2) and (2, 13, 2). Of the other four, (3, 12, 2) and (2, 12,
  // 3) were emptied by the disc, and (1, 12, 2) and (2, 12, 1) lie outside the poured box.
  EXPECT_EQ(rock.removed, 5000 * 3) << "the ball of radius 1 holds three wet voxels outside the emptied disc";
  EXPECT_EQ(before - FreeWater(world), rock.removed);
  EXPECT_TRUE(IsSolid(world.State({2, 12, 2})));
  EXPECT_EQ(world.Mass({2, 12, 2}), 0);
}

TEST_F(PlayerEditsTest, DigOpensOnlyRockAndRecordsIt) {
  World world(Engine());
  BuildFloor(world);
  EditResult dug = world::DigRock(world, world::Ball({5, 9, 5}, 1));
  // The ball of radius 1 at y 9 holds 7 voxels; the one above (y 10) is air already.
  EXPECT_EQ(dug.changedVoxels, 6);
  EXPECT_EQ(world.PendingChangeCount(), 6);
  // State 0 has no closed face, so the voxel is fully open. The ball reaches down to y 8, and y 7
  // must stay rock.
  EXPECT_EQ(world.State({5, 9, 5}), 0);
  EXPECT_EQ(world.State({5, 8, 5}), 0);
  EXPECT_TRUE(IsSolid(world.State({5, 7, 5})));
}

TEST_F(PlayerEditsTest, SpringMakesFullGroundWaterAndWidensAColumnsLayer) {
  World world(Engine());
  BuildFloor(world);
  world.SetMass({6, 10, 6}, 3000);
  world.SetGroundWater(7, 6, 12, 12);
  EditResult spring = world::AddSpring(world, 6, 10, 6, 1);
  // The 3000 is still in the world but no longer outside ground water, so it has to be reported as
  // removed for the totals to balance.
  EXPECT_EQ(spring.removed, 3000) << "the water already there now belongs to the layer";
  for (int32_t x = 5; x <= 7; ++x) {
    EXPECT_TRUE(world.IsInGroundWaterLayer({x, 10, 6}));
    EXPECT_EQ(world.Mass({x, 10, 6}), FullMass);
  }
  // A column keeps a single layer range, so a spring at y 10 under a layer at y 12 has to take in
  // y 11 as well, and that voxel becomes full too.
  EXPECT_TRUE(world.IsInGroundWaterLayer({7, 11, 6})) << "the existing layer 12..12 was not widened to 10..12";
  EXPECT_EQ(world.Mass({7, 11, 6}), FullMass);
}

TEST_F(PlayerEditsTest, FacesCloseAndOpenAndAVoxelClosedOnAllSidesBecomesRock) {
  World world(Engine());
  BuildFloor(world);
  world.SetMass({4, 12, 4}, 900);
  // A ball of radius 0 is the one voxel. The last argument closes the given faces when true and
  // opens them when false; faces not named keep their state, as the next two checks show.
  world::SetFaces(world, world::Ball({4, 12, 4}, 0), BlockedUp | BlockedXNeg, true);
  EXPECT_EQ(world.State({4, 12, 4}), BlockedUp | BlockedXNeg);
  world::SetFaces(world, world::Ball({4, 12, 4}, 0), BlockedUp, false);
  EXPECT_EQ(world.State({4, 12, 4}), BlockedXNeg);
  EXPECT_EQ(world.Mass({4, 12, 4}), 900);
  // Solid closes every face at once. A closed voxel cannot hold water, so its 900 is taken out and
  // reported.
  EditResult sealed = world::SetFaces(world, world::Ball({4, 12, 4}, 0), Solid, true);
  EXPECT_EQ(sealed.removed, 900);
  EXPECT_EQ(world.Mass({4, 12, 4}), 0);
}

TEST_F(PlayerEditsTest, StepsKeepTheWaterTheEditsAccountFor) {
  World world(Engine());
  BuildFloor(world);
  world::EditTotals totals;
  int64_t start = FreeWater(world);
  totals.Count(world::PourOnDisc(world, 15, 8, 3, 40000));
  StepMany(world, 20);
  totals.Count(world::DigRock(world, world::Ball({15, 9, 8}, 2)));
  totals.Count(world::PlaceRock(world, world::Ball({14, 10, 8}, 2)));
  StepMany(world, 20);
  totals.Count(world::RemoveFromDisc(world, 17, 8, 2));
  ASSERT_TRUE(StepMany(world, 20).Succeeded());
  // Guards the balance below: had nothing been removed, that equation would not test the removed
  // side at all.
  EXPECT_GT(totals.removed, 0);
  // Steps only move water about, so after 60 of them the free water may differ from the start by
  // the edits alone.
  EXPECT_EQ(FreeWater(world), start + totals.added - totals.removed);
}

TEST_F(PlayerEditsTest, AMassPerColumnStacksFullVoxelsAndAFillReachesItsHeight) {
  World world(Engine());
  BuildFloor(world);
  world.SetMass({20, 11, 5}, 700);
  int64_t before = FreeWater(world);
  // Here the mass is for each column, not shared over the disc: two full voxels and one of 100, in
  // five columns, make the 15 changed voxels.
  EditResult stacked = world::PourOnColumns(world, 5, 5, 1, 2 * FullMass + 100);
  EXPECT_EQ(stacked.added, 5 * (2 * FullMass + 100));
  EXPECT_EQ(stacked.changedVoxels, 15);
  EXPECT_EQ(world.Mass({5, 10, 4}), FullMass);
  EXPECT_EQ(world.Mass({5, 11, 4}), FullMass);
  EXPECT_EQ(world.Mass({5, 12, 4}), 100);
  // Column (20, 5) fills from y 10 to 13; its wet voxel at y 11 takes only what it lacked.
  EditResult filled = world::FillToHeight(world, 20, 13, 5, 0);
  EXPECT_EQ(filled.added, 4 * FullMass - 700);
  EXPECT_EQ(world.Mass({20, 14, 5}), 0);
  EXPECT_EQ(FreeWater(world) - before, stacked.added + filled.added);
}

TEST_F(PlayerEditsTest, BoxesAndLinesDigAndPlaceEveryVoxelTheySpan) {
  World world(Engine());
  BuildFloor(world);
  // The corners may come in any order: these span x 0..3, y 8..9 and z 3..6, all of it floor rock.
  EditResult dug = world::DigRock(world, {world::VoxelShape::Kind::Box, {3, 9, 3}, {0, 8, 6}, 0});
  EXPECT_EQ(dug.changedVoxels, 4 * 2 * 4);
  EXPECT_FALSE(IsSolid(world.State({0, 8, 6})));
  EXPECT_TRUE(IsSolid(world.State({0, 8, 7})));
  // A wall across the chunk border, askew: no gap along it.
  EditResult wall = world::PlaceRock(world, {world::VoxelShape::Kind::Line, {10, 12, 2}, {22, 12, 9}, 0});
  for (int32_t x = 10; x <= 22; ++x) {
    // The exact line rises 7 in z over 12 in x. At x 16 it passes z 5.5, so rounding either way is
    // accepted: z 5 or z 6.
    int32_t z = 2 + (x - 10) * 7 / 12;
    EXPECT_TRUE(IsSolid(world.State({x, 12, z})) || IsSolid(world.State({x, 12, z + 1}))) << "x " << x;
  }
  EXPECT_GE(wall.changedVoxels, 13);
}

TEST_F(PlayerEditsTest, AnUndoPutsBackWhatTheEditChangedAndCountsAsAnEdit) {
  World world(Engine());
  BuildFloor(world);
  world::EditTotals totals;
  int64_t start = FreeWater(world);
  totals.Count(world::PourOnColumns(world, 15, 8, 3, 3 * FullMass));
  StepMany(world, 10);
  // A spring and a dug box after the water moved: the undo restores the voxels as they were.
  world::EditJournal spring;
  totals.Count(world::AddSpring(world, 20, 10, 8, 1, &spring));
  EXPECT_TRUE(world.IsInGroundWaterLayer({20, 10, 8}));
  // Undoing returns a result of its own, which must be counted like any edit: it gives back the
  // water the spring had taken into its layer.
  totals.Count(world::UndoEdit(world, spring));
  EXPECT_FALSE(world.IsInGroundWaterLayer({20, 10, 8}));
  EXPECT_FALSE(IsSolid(world.State({20, 10, 8})));

  // Taken after the pour has moved and before the dig, so entry 0 is the state at y 7, the lowest
  // level of the box.
  std::vector<std::pair<int32_t, WaterVoxelState>> before;
  for (int32_t y = 7; y < 14; ++y) before.emplace_back(world.Mass({15, y, 8}), world.State({15, y, 8}));
  world::EditJournal box;
  totals.Count(world::DigRock(world, {world::VoxelShape::Kind::Box, {12, 7, 6}, {18, 9, 10}, 0}, &box));
  StepMany(world, 10);
  // Water may have run into the hole during the ten steps. Putting the rock back takes it out, and
  // the balance below holds only if the undo reports it.
  EditResult undone = world::UndoEdit(world, box);
  totals.Count(undone);
  EXPECT_EQ(undone.changedVoxels, static_cast<int32_t>(box.voxels.size()));
  for (int32_t y = 7; y < 10; ++y) EXPECT_TRUE(IsSolid(world.State({15, y, 8}))) << "y " << y;
  ASSERT_TRUE(StepMany(world, 20).Succeeded());
  EXPECT_EQ(FreeWater(world), start + totals.added - totals.removed);
  EXPECT_EQ(before[0].second, world.State({15, 7, 8}));
}

TEST_F(PlayerEditsTest, BadArgumentsAreRefusedAndChangeNothing) {
  World world(Engine());
  BuildFloor(world);
  // The digest and the pending count together show that each refusal comes before the first write,
  // not halfway through an edit.
  uint64_t digest = world.Digest();
  ExpectErrorMentioning<std::invalid_argument>([&] { world::PourOnDisc(world, 3, 3, 0, 0); }, {"mass 0"});
  ExpectErrorMentioning<std::invalid_argument>([&] { world::PourOnDisc(world, 3, 3, 0, 58501); }, {"mass 58501"});
  ExpectErrorMentioning<std::invalid_argument>([&] { world::RemoveFromDisc(world, 3, 3, 65); }, {"radius 65"});
  ExpectErrorMentioning<std::invalid_argument>([&] { world::DigRock(world, world::Ball({3, 9, 3}, 33)); }, {"radius 33"});
  ExpectErrorMentioning<std::invalid_argument>([&] { world::PourOnColumns(world, 3, 3, 0, world::MaxColumnMass + 1); },
                                               {"mass per column"});
  // Counted over its whole box, in the world or not: 601 x 256 x 16 voxels.
  world::VoxelShape huge{world::VoxelShape::Kind::Box, {0, 0, 0}, {600, 255, 15}, 0};
  ExpectErrorMentioning<std::invalid_argument>([&] { world::DigRock(world, huge); }, {"spans"});
  // The centre itself must lie in the world: this disc reaches columns 28..31, which exist, yet it
  // is refused. The ball at y 256 and the spring at x -1 are refused in the same way.
  ExpectErrorMentioning<std::out_of_range>([&] { world::PourOnDisc(world, 32, 3, 4, 100); }, {"(32, 3)"});
  ExpectErrorMentioning<std::out_of_range>([&] { world::DigRock(world, world::Ball({3, 256, 3}, 1)); }, {"y 256"});
  ExpectErrorMentioning<std::out_of_range>([&] { world::AddSpring(world, -1, 10, 3, 1); }, {"(-1, 3)"});
  ExpectErrorMentioning<std::invalid_argument>([&] { world::SetFaces(world, world::Ball({3, 12, 3}, 0), 0, true); }, {"faces 0"});
  EXPECT_EQ(world.Digest(), digest);
  EXPECT_EQ(world.PendingChangeCount(), 0);
}

}  // namespace
}  // namespace voxelwater::testing
