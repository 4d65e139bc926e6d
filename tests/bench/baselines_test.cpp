// The two baselines of the benchmarks must compute what the library computes,
// or their ratios mean nothing: the straightforward jobs to the last bit of the
// world digest, the dense pass in every mass and active flag.
#include <gtest/gtest.h>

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

class BaselinesTest : public ::testing::TestWithParam<ScenarioKind> {};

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
