// The world's data: chunks, voxel access in world coordinates, sparse sections,
// ground water, active bits, change records and the errors for positions outside
// the world.
#include <functional>
#include <string>

#include "tests/world/world_fixture.h"
#include "world/chunk_memory.h"

namespace voxelwater::testing {
namespace {

using WorldDataTest = EngineTest;

// Order counts as well as content. The four-iterator form of std::equal also returns false for
// lists of different lengths, so a missing or extra key is caught without reading past an end.
bool SameKeys(const std::vector<ChunkKey>& _a, const std::vector<ChunkKey>& _b) {
  return std::equal(_a.begin(), _a.end(), _b.begin(), _b.end(),
                    [](ChunkKey _x, ChunkKey _y) { return KeysEqual(_x, _y); });
}

// The count covers every live block of the world allocator in the shared test engine, so tests
// take a baseline first and compare differences, not absolute numbers.
int64_t WorldBlocks() { return TestEngine().LiveAllocations(world::WorldAllocator.index); }

TEST_F(WorldDataTest, ChunkKeysAreListedByXThenZ) {
  World world(Engine());
  // The keys go in unsorted, with two that share x = 0, so that z has to decide between them: -2
  // comes before 5 by signed comparison.
  for (ChunkKey key : {ChunkKey{1, -1}, ChunkKey{0, 5}, ChunkKey{-3, 2}, ChunkKey{0, -2}}) world.AddChunk(key);
  EXPECT_TRUE(SameKeys(world.ChunkKeys(), {{-3, 2}, {0, -2}, {0, 5}, {1, -1}}));
  world.RemoveChunk({0, 5});
  EXPECT_FALSE(world.HasChunk({0, 5}));
  EXPECT_TRUE(SameKeys(world.ChunkKeys(), {{-3, 2}, {0, -2}, {1, -1}}));
  EXPECT_THROW(world.AddChunk({1, -1}), world::WorldError);
}

// The split has to round towards negative infinity. World x -17 belongs to chunk -2 at local 15,
// since -2 * 16 + 15 = -17; a plain integer division would give chunk -1 and a local position of
// -1.
TEST_F(WorldDataTest, WorldCoordinatesSplitIntoChunkAndLocalPositionOnBothSidesOfZero) {
  struct Case {
    int32_t worldX, worldZ;
    ChunkKey chunk;
    int32_t localX, localZ;
  };
  const Case cases[] = {
      {0, 0, {0, 0}, 0, 0},      {15, 15, {0, 0}, 15, 15},  {16, -1, {1, -1}, 0, 15},
      {-1, -16, {-1, -1}, 15, 0}, {-17, -32, {-2, -2}, 15, 0}, {-16, 17, {-1, 1}, 0, 1},
  };
  World world(Engine());
  // The two corners are inclusive and span the chunks -2..1 on both axes, which covers each chunk
  // the cases name.
  AddChunks(world, {-2, -2}, {1, 1});
  int32_t mass = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.worldX) + ", " + std::to_string(c.worldZ));
    // Each case writes a mass of its own, 101 to 106, so a value left by an earlier case cannot
    // satisfy a later one.
    world.SetMass({c.worldX, 7, c.worldZ}, ++mass);
    // Reading the chunk's storage at the expected local index is what proves the split. The read
    // through the world alone would also pass if SetMass and Mass shared the same wrong split.
    EXPECT_EQ(ReadMass(world.Handle(c.chunk), VoxelIndex(c.localX, 7, c.localZ)), mass);
    EXPECT_EQ(world.Mass({c.worldX, 7, c.worldZ}), mass);
  }
}

// A section is four layers of 16 x 16 voxels, so y 5 lies in section 1, which covers y 4..7. A
// null section pointer means that one default value stands for all 1024 voxels.
TEST_F(WorldDataTest, MassSectionIsAllocatedOnlyForADifferingValueAndFreedByAFill) {
  World world(Engine());
  world.AddChunk({0, 0});
  // The reference is kept across the edits below, so each check sees the section pointers as the
  // last write left them.
  const WaterDataHandle& chunk = world.Handle({0, 0});
  // The baseline is taken after AddChunk, so that the blocks the chunk itself needs do not count.
  int64_t blocks = WorldBlocks();

  world.SetMass({1, 5, 2}, 0);
  EXPECT_EQ(chunk.massSections[1], nullptr) << "writing the default allocated a section";
  EXPECT_EQ(WorldBlocks(), blocks);

  world.SetMass({1, 5, 2}, 300);
  ASSERT_NE(chunk.massSections[1], nullptr);
  EXPECT_EQ(WorldBlocks(), blocks + 1);
  EXPECT_EQ(world.Mass({1, 5, 2}), 300);
  EXPECT_EQ(world.Mass({2, 5, 2}), 0) << "the other voxels of the section lost their default";
  // Together with the check of section 0 after it, this shows that section 1 alone received an
  // array.
  for (int32_t section = 2; section < SectionsPerChunk; ++section) EXPECT_EQ(chunk.massSections[section], nullptr);
  EXPECT_EQ(chunk.massSections[0], nullptr);

  // The fill replaces the array by a new default of 700. The reads after it probe the upper edge:
  // y 7 is the section's last layer, y 8 the first of section 2, which must keep 0.
  world.FillSectionMass({0, 0}, 1, 700);
  EXPECT_EQ(chunk.massSections[1], nullptr);
  EXPECT_EQ(WorldBlocks(), blocks) << "filling the section did not free its array";
  EXPECT_EQ(world.Mass({1, 5, 2}), 700);
  EXPECT_EQ(world.Mass({15, 7, 15}), 700);
  EXPECT_EQ(world.Mass({15, 8, 15}), 0);
  // The default is now 700, so this write differs from nothing and must not bring the array back.
  world.SetMass({3, 6, 3}, 700);
  EXPECT_EQ(chunk.massSections[1], nullptr);
}

TEST_F(WorldDataTest, StateSectionsStaySparseLikeMasses) {
  World world(Engine());
  world.AddChunk({-1, 0});
  const WaterDataHandle& chunk = world.Handle({-1, 0});
  // Section 63 covers y 252..255, the top of the chunk, and world x -16 is local x 0 of chunk -1.
  world.FillSectionState({-1, 0}, 63, Solid);
  EXPECT_EQ(world.State({-16, 255, 0}), Solid);
  world.SetState({-16, 252, 0}, Solid);
  EXPECT_EQ(chunk.stateSections[63], nullptr);
  world.SetState({-16, 252, 0}, BlockedUp);
  ASSERT_NE(chunk.stateSections[63], nullptr);
  EXPECT_EQ(world.State({-16, 252, 0}), BlockedUp);
  // The new array must start out filled with the old default, or the neighbours of the one written
  // voxel would lose their state.
  EXPECT_EQ(world.State({-15, 252, 0}), Solid);
  world.FillSectionState({-1, 0}, 63, 0);
  EXPECT_EQ(chunk.stateSections[63], nullptr);
}

TEST_F(WorldDataTest, GroundWaterLayerCoversItsRangeOnlyUntilCleared) {
  World world(Engine());
  world.AddChunk({-1, -1});
  world.SetGroundWater(-3, -14, 3, 7);
  // Columns are indexed by z * 16 + x. World x -3 is local 13 and z -14 is local 2, which gives 2
  // * 16 + 13 = 45. The column is copied here, so the checks on it do not depend on the later
  // clear.
  GroundWaterColumn column = world.Handle({-1, -1}).groundWaterColumns[2 * 16 + 13];
  EXPECT_EQ(column.hasGroundWater, 1);
  EXPECT_EQ(column.groundWaterBottom, 3);
  EXPECT_EQ(column.groundWaterTop, 7);
  // Both ends of the range belong to the layer: 3 and 7 are inside, 2 and 8 outside. The column
  // next to it, at x -4, has no layer at all.
  EXPECT_FALSE(world.IsInGroundWaterLayer({-3, 2, -14}));
  EXPECT_TRUE(world.IsInGroundWaterLayer({-3, 3, -14}));
  EXPECT_TRUE(world.IsInGroundWaterLayer({-3, 7, -14}));
  EXPECT_FALSE(world.IsInGroundWaterLayer({-3, 8, -14}));
  EXPECT_FALSE(world.IsInGroundWaterLayer({-4, 5, -14}));
  world.ClearGroundWater(-3, -14);
  EXPECT_FALSE(world.IsInGroundWaterLayer({-3, 5, -14}));
}

TEST_F(WorldDataTest, ActiveBitsAreTheHandlesWords) {
  World world(Engine());
  world.AddChunk({0, 0});
  // This is the chunk's last voxel, index 65535, so it must land in the highest bit of the last
  // word. Voxel (14, 255, 15) uses bit 62 of the same word, which shows that a read masks a single
  // bit.
  world.SetActive({15, 255, 15}, true);
  EXPECT_EQ(world.Handle({0, 0}).activeVoxels[ActiveWordsPerChunk - 1], uint64_t{1} << 63);
  EXPECT_TRUE(world.IsActive({15, 255, 15}));
  EXPECT_FALSE(world.IsActive({14, 255, 15}));
  world.SetActive({15, 255, 15}, false);
  EXPECT_EQ(world.Handle({0, 0}).activeVoxels[ActiveWordsPerChunk - 1], 0u);
}

TEST_F(WorldDataTest, RemovingAChunkDropsItsPendingChanges) {
  World world(Engine());
  AddChunks(world, {0, 0}, {1, 0});
  world.RecordChange({3, 3, 3});
  world.RecordChange({3, 3, 3});
  world.RecordChange({17, 3, 3});
  EXPECT_EQ(world.PendingChangeCount(), 3) << "each record is an entry of its own";
  // World x 17 lies in chunk (1, 0), so its one record has to survive while both records of chunk
  // (0, 0) go.
  world.RemoveChunk({0, 0});
  EXPECT_EQ(world.PendingChangeCount(), 1);
}

TEST_F(WorldDataTest, PositionsOutsideTheWorldAreRefusedByName) {
  struct Case {
    const char* operation;
    std::function<void(World&)> call;
    const char* mentions;
  };
  const Case cases[] = {
      {"Mass without a chunk", [](World& _w) { _w.Mass({16, 0, 0}); }, "(16, 0, 0) lies outside the world: no chunk"},
      {"SetMass below y 0", [](World& _w) { _w.SetMass({0, -1, 0}, 5); }, "(0, -1, 0)"},
      {"SetState above y 255", [](World& _w) { _w.SetState({0, 256, 0}, 0); }, "(0, 256, 0)"},
      {"SetActive without a chunk", [](World& _w) { _w.SetActive({-1, 0, 0}, true); }, "no chunk (-1, 0)"},
      {"RecordChange without a chunk", [](World& _w) { _w.RecordChange({0, 3, -1}); }, "no chunk (0, -1)"},
      {"RecordChange above y 255", [](World& _w) { _w.RecordChange({0, 300, 0}); }, "(0, 300, 0)"},
      {"ground water upside down", [](World& _w) { _w.SetGroundWater(0, 0, 5, 4); }, "5..4"},
      {"ground water above y 255", [](World& _w) { _w.SetGroundWater(0, 0, 0, 256); }, "0..256"},
      {"ground water without a chunk", [](World& _w) { _w.ClearGroundWater(40, 0); }, "no chunk (2, 0)"},
      {"section 64", [](World& _w) { _w.FillSectionMass({0, 0}, 64, 1); }, "section 64"},
      {"section -1", [](World& _w) { _w.FillSectionState({0, 0}, -1, 0); }, "section -1"},
      {"section of a missing chunk", [](World& _w) { _w.FillSectionMass({3, 3}, 0, 1); }, "chunk (3, 3)"},
      {"handle of a missing chunk", [](World& _w) { _w.Handle({3, 3}); }, "chunk (3, 3)"},
      {"removing a missing chunk", [](World& _w) { _w.RemoveChunk({3, 3}); }, "chunk (3, 3)"},
  };
  World world(Engine());
  // With (0, 0) as the only chunk, the cases at x 0 and z 0 can fail by their height or section
  // alone, and the others by a missing chunk.
  world.AddChunk({0, 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    ExpectErrorMentioning<std::out_of_range>([&] { c.call(world); }, {c.mentions});
  }
  // A refused call must leave no trace: no record from the two failed RecordChange cases, and no
  // chunk added or removed by the failed lookups.
  EXPECT_EQ(world.PendingChangeCount(), 0);
  EXPECT_EQ(world.ChunkKeys().size(), 1u);
}

TEST_F(WorldDataTest, OptionsOutsideTheirRangesAreRefusedByName) {
  struct Case {
    world::WorldOptions options;
    const char* mentions;
  };
  // The second case takes its count from the running engine, one more than it has workers, so its
  // text can name only the option and not the number.
  const Case cases[] = {
      {{.workerCount = -1}, "workerCount -1"},
      {{.workerCount = TestEngine().WorkerCount() + 1}, "workerCount"},
      {{.batchSize = 0}, "batchSize 0"},
      {{.bufferCapacityCap = -2}, "bufferCapacityCap -2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mentions);
    ExpectErrorMentioning<std::invalid_argument>([&] { World world(Engine(), c.options); }, {c.mentions});
  }
}

}  // namespace
}  // namespace voxelwater::testing
