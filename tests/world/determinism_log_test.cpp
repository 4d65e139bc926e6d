// The determinism log: runs that agree log alike whatever their worker count, and
// a run that parts from another is named by step, job and chunk.
#include "world/determinism_log.h"

#include <gtest/gtest.h>

#include "tests/world/world_fixture.h"

namespace voxelwater::testing {
namespace {

using DeterminismLogTest = EngineTest;

/// The corner basin stepped _steps times; _change, when given, runs before step _changeAt.
void LogCornerBasin(engine::Engine& _engine, world::DeterminismLog& _log, int32_t _workers, int32_t _steps,
                    int32_t _changeAt = -1, void (*_change)(World&) = nullptr) {
  World world(_engine, {.workerCount = _workers, .determinismLog = &_log});
  BuildCornerBasin(world);
  for (int32_t step = 0; step < _steps; ++step) {
    if (step == _changeAt) _change(world);
    ASSERT_TRUE(world.Step().Succeeded());
  }
}

TEST_F(DeterminismLogTest, RunsOnOneAndOnEveryWorkerLogEachJobOfEachStepAlike) {
  world::DeterminismLog one, every;
  LogCornerBasin(Engine(), one, 1, 20);
  LogCornerBasin(Engine(), every, 0, 20);
  EXPECT_EQ(world::FirstDifference(one, every), std::nullopt);
  // The first step: each job, then each of the four chunks in the world's order.
  ASSERT_GE(one.Entries().size(), 16u);
  const char* jobs[] = {"collect chunks", "calc flows", "apply flows", "update chunks"};
  for (size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(one.Entries()[i].step, 0);
    EXPECT_EQ(one.Entries()[i].job, jobs[i / 4]);
  }
  EXPECT_EQ(one.Entries()[1].key.x, -1);
  EXPECT_EQ(one.Entries()[1].key.z, 0);
}

TEST_F(DeterminismLogTest, ARunThatPartsIsNamedByTheFirstStepJobAndChunkThatDiffer) {
  world::DeterminismLog expected, actual, shorter;
  LogCornerBasin(Engine(), expected, 1, 8);
  // A mass written behind the simulation's back, in chunk (-1, 0).
  LogCornerBasin(Engine(), actual, 1, 8, 5, [](World& _world) { _world.SetMass({-3, 1, 2}, 7); });
  EXPECT_EQ(world::FirstDifference(expected, actual).value_or(""),
            "step 5, after collect chunks, chunk (-1, 0): its masses differ");
  LogCornerBasin(Engine(), shorter, 1, 7);
  EXPECT_EQ(world::FirstDifference(expected, shorter).value_or(""),
            "step 7, after collect chunks, chunk (-1, -1): only one run logged it");
}

}  // namespace
}  // namespace voxelwater::testing
