// The two baselines of the benchmarks must compute what the library computes,
// or their ratios mean nothing: the straightforward jobs to the last bit of the
// world digest and in every byte of the flows maps they leave, the dense pass in
// every mass and active flag.
#include <gtest/gtest.h>

#include <vector>

#include "bench/bench_engine.h"
#include "bench/bench_worlds.h"
#include "tests/oracle/dense_water.h"

namespace voxelwater::bench {

// Beside the enum, where the test framework looks for it; static, as it is this file's own.
static void PrintTo(ScenarioKind _kind, std::ostream* _out) { *_out << ScenarioOf(_kind).name; }

namespace {

constexpr int32_t Steps = 40;

int32_t ManyWorkers() { return AllWorkers() < 4 ? AllWorkers() : 4; }

struct Outcome {
  uint64_t digest;
  uint64_t water;
};

Outcome StepWith(Implementation _implementation, int32_t _build, ScenarioKind _kind, int32_t _workers) {
  engine::Engine& engine = EngineFor(_implementation, _build);
  world::WorldOptions options;
  options.workerCount = _workers;
  world::World stepped = world::World::Load(engine, Snapshot(engine, _kind), options);
  for (int32_t step = 0; step < Steps; ++step) EXPECT_TRUE(stepped.Step().Succeeded());
  return {stepped.Digest(), oracle::WaterDigest(stepped)};
}

/// Every chunk's flows map as a step leaves it, in the chunk store's order: the
/// header's counts and the keys, values, links and buckets slot by slot. The
/// straightforward jobs add each change to the map at once, so equal layouts say
/// that the library adds the same keys in the same order, its own changes and the
/// incomingFlows it merges alike.
std::vector<int64_t> FlowMapLayouts(const world::World& _world) {
  std::vector<int64_t> layout;
  for (ChunkKey key : _world.ChunkKeys()) {
    const EngineHashMapHeader& map = *_world.Handle(key).flows.header;
    layout.insert(layout.end(), {key.x, key.z, map.entryCapacity, map.bucketMask, map.firstUnusedSlot});
    if (map.firstUnusedSlot <= 0) continue;
    for (int32_t slot = 0; slot < map.firstUnusedSlot; ++slot)
      layout.insert(layout.end(), {static_cast<const int32_t*>(map.keys)[slot],
                                   static_cast<const int32_t*>(map.values)[slot], map.next[slot]});
    layout.insert(layout.end(), map.buckets, map.buckets + map.bucketMask + 1);
  }
  return layout;
}

/// FlowMapLayouts after each of the first steps, on one worker, where the order of
/// the incomingFlows appends is fixed.
std::vector<std::vector<int64_t>> FlowMapsPerStep(Implementation _implementation, int32_t _build,
                                                 ScenarioKind _kind) {
  engine::Engine& engine = EngineFor(_implementation, _build);
  world::WorldOptions options;
  options.workerCount = 1;
  world::World stepped = world::World::Load(engine, Snapshot(engine, _kind), options);
  std::vector<std::vector<int64_t>> layouts;
  for (int32_t step = 0; step < Steps; ++step) {
    EXPECT_TRUE(stepped.Step().Succeeded());
    layouts.push_back(FlowMapLayouts(stepped));
  }
  return layouts;
}

class BaselinesTest : public ::testing::TestWithParam<ScenarioKind> {};

TEST_P(BaselinesTest, TheLibraryLeavesTheStraightforwardJobsFlowsMapsSlotForSlotInBothBuilds) {
  std::vector<std::vector<int64_t>> straightforward = FlowMapsPerStep(Implementation::Straightforward, 1, GetParam());
  for (int32_t build : {0, 1}) {
    std::vector<std::vector<int64_t>> library = FlowMapsPerStep(Implementation::Library, build, GetParam());
    ASSERT_EQ(library.size(), straightforward.size());
    for (size_t step = 0; step < library.size(); ++step)
      EXPECT_TRUE(library[step] == straightforward[step]) << "build " << build << ", step " << step + 1;
  }
}

TEST_P(BaselinesTest, TheStraightforwardJobsReachTheLibrarysDigestOnOneAndManyWorkers) {
  Outcome library = StepWith(Implementation::Library, 1, GetParam(), 1);
  for (int32_t workers : {1, ManyWorkers()}) {
    EXPECT_EQ(StepWith(Implementation::Straightforward, 1, GetParam(), workers).digest, library.digest)
        << workers << " workers";
  }
}

TEST_P(BaselinesTest, TheDensePassReachesTheLibrarysMassesAndActiveBits) {
  Outcome library = StepWith(Implementation::Library, 1, GetParam(), ManyWorkers());
  engine::Engine& engine = EngineFor(Implementation::Library, 1);
  oracle::DenseWater dense(world::World::Load(engine, Snapshot(engine, GetParam())));
  for (int32_t step = 0; step < Steps; ++step) dense.Step();
  EXPECT_EQ(dense.Digest(), library.water);
}

INSTANTIATE_TEST_SUITE_P(Worlds, BaselinesTest, ::testing::Values(ScenarioKind::Tiny, ScenarioKind::DamBreak),
                         [](const auto& _info) { return ScenarioOf(_info.param).name; });

}  // namespace
}  // namespace voxelwater::bench
