// The large worlds must be the work their benchmarks name, or their figures
// measure something else: a river that has come to rest is an idle world, and a
// flood whose lakes were not laid out is a band along one edge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "bench/bench_engine.h"
#include "bench/bench_worlds.h"

namespace voxelwater::bench {
namespace {

TEST(LargeWorldsTest, TheRiverKeepsAFewPercentOfItsChunksActiveThroughItsMeasuredSteps) {
  engine::Engine& engine = EngineFor(Implementation::Library, 1);
  world::World river = WarmedUpWorld(engine, ScenarioKind::River64);
  const auto loaded = static_cast<double>(river.ChunkKeys().size());
  EXPECT_EQ(loaded, 64.0 * 64.0);
  // The benchmark's window and then as far again.
  for (int32_t step = 0; step < 128; ++step) {
    world::StepReport report = river.Step();
    ASSERT_TRUE(report.Succeeded());
    double active = static_cast<double>(report.activeChunks) / loaded;
    EXPECT_GT(active, 0.01) << "step " << step + 1;
    EXPECT_LT(active, 0.06) << "step " << step + 1;
  }
}

TEST(LargeWorldsTest, TheFloodOf32By32ChunksGetsALakeEvery16ChunksAllAlongItsWestEdges) {
  engine::Engine& engine = EngineFor(Implementation::Library, 1);
  world::World flood = BuildWorld(engine, ScenarioKind::Flood32);
  ASSERT_TRUE(flood.Step().Succeeded());
  std::vector<ChunkKey> active = flood.ActiveChunks();
  auto isActive = [&](ChunkKey _key) {
    return std::any_of(active.begin(), active.end(), [&](ChunkKey _other) { return KeysEqual(_key, _other); });
  };
  // A lake fills the first three chunks east of each edge, along all 32 rows: the
  // full water within it has nowhere to go, and its east face, in the third, runs.
  for (int32_t z : {0, 15, 16, 31}) {
    for (int32_t edge : {0, 16}) EXPECT_TRUE(isActive({edge + 2, z})) << "the lake at x = " << edge << ", z = " << z;
    EXPECT_FALSE(isActive({8, z})) << "x = 8, z = " << z;
  }
}

}  // namespace
}  // namespace voxelwater::bench
