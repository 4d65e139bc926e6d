// The memory a scenario's world needs, judged before it is built: the estimate
// bounds what building the world and its first step really allocate, a world the
// machine cannot hold is refused with both figures, and the largest world of 2^25
// wet voxels and more is built and stepped.
#include "simulator/memory_estimate.h"

#include <gtest/gtest.h>

#include "simulator/builtin_scenarios.h"
#include "simulator/scenario_catalog.h"
#include "simulator/scenario_file.h"
#include "simulator/scenario_world.h"
#include "simulator/user_error.h"
#include "tests/support/engine_fixture.h"

namespace voxelwater::simulator {
namespace {

using world::World;

constexpr int64_t GiB = int64_t{1} << 30;

Scenario Parse(const std::string& _text) { return ParseScenario({_text, "test.toml", "test", std::nullopt}); }

/// 64 x 64 chunks, flat ground at 10, and water over all of it up to _top, plus one voxel above.
Scenario FloodedPlain(int32_t _top) {
  return Parse(R"(
    [world]
    chunks = [64, 64]
    [terrain]
    height = 10
    [[water]]
    min = [0, 10, 0]
    max = [1023, )" + std::to_string(_top) +
               R"(, 1023]
    [[water]]
    min = [0, 255, 0]
    max = [0, 255, 0]
  )");
}

/// The largest world a scenario describes, water in every voxel.
const char* const FullWorld = R"(
  [world]
  chunks = [64, 64]
  [[water]]
  min = [0, 0, 0]
  max = [1023, 255, 1023]
)";

class MemoryEstimateTest : public testing::EngineTest {
 protected:
  /// The most tracked bytes live at once while _scenario is built and stepped once,
  /// beyond what was live before.
  int64_t PeakOfBuildAndFirstStep(const Scenario& _scenario) {
    int64_t before = Engine().LiveBytes();
    Engine().ResetPeakLiveBytes();
    World world(Engine());
    BuildWorld(_scenario, world);
    EXPECT_TRUE(world.Step().Succeeded());
    return Engine().PeakLiveBytes() - before;
  }
};

TEST_F(MemoryEstimateTest, BoundsWhatBuildingAndTheFirstStepAllocate) {
  for (const BuiltinScenario& builtin : BuiltinScenarios()) {
    SCOPED_TRACE(std::string(builtin.name));
    Scenario scenario = LoadBuiltin(builtin);
    MemoryEstimate estimate = EstimateMemory(scenario, Engine().ThreadIndexCount());
    int64_t peak = PeakOfBuildAndFirstStep(scenario);
    EXPECT_GE(estimate.Total(), peak);
    EXPECT_LE(estimate.Total(), 4 * peak) << "an estimate far above the need refuses worlds that fit";
  }
}

TEST_F(MemoryEstimateTest, AWorldTooLargeForTheMachineIsRefusedWithBothFigures) {
  MemoryEstimate full = EstimateMemory(Parse(FullWorld), Engine().ThreadIndexCount());
  EXPECT_EQ(full.changes, int64_t{1} << 28);
  EXPECT_GE(full.changeRecords, 8 * GiB) << "2^28 changes of 12 bytes, their keys, links and buckets";
  try {
    RequireMemoryFits(full, 8 * GiB);
    ADD_FAILURE() << "not refused";
  } catch (const UserError& _error) {
    std::string message = _error.what();
    EXPECT_NE(message.find("needs about " + MemoryText(full.Total())), std::string::npos) << message;
    EXPECT_NE(message.find("this machine's 8.0 GiB"), std::string::npos) << message;
  }
  EXPECT_NO_THROW(RequireMemoryFits(full, full.Total()));
  EXPECT_GT(MachineMemoryBytes(), 0);
}

TEST_F(MemoryEstimateTest, MoreChangesThanTheRecordsHoldAreRefused) {
  // Boxes may overlap; each records its voxels.
  std::string threeTimes = FullWorld;
  threeTimes += "[[water]]\nmin = [0, 0, 0]\nmax = [1023, 255, 1023]\n";
  threeTimes += "[[water]]\nmin = [0, 0, 0]\nmax = [1023, 255, 1023]\n";
  MemoryEstimate estimate = EstimateMemory(Parse(threeTimes), Engine().ThreadIndexCount());
  try {
    RequireMemoryFits(estimate, int64_t{1} << 50);
    ADD_FAILURE() << "not refused";
  } catch (const UserError& _error) {
    EXPECT_NE(std::string(_error.what()).find("805,306,368 voxels"), std::string::npos) << _error.what();
  }
}

// Its change records grow to 2^26 slots, a block of 2^31 bytes, one more than a
// 32-bit size holds. Too large for the debug and sanitizer builds' time.
TEST_F(MemoryEstimateTest, AWorldOf2To25PlusOneWetVoxelsIsBuiltAndSteps) {
#if !VOXELWATER_RELEASE_BUILD
  GTEST_SKIP() << "release build only";
#endif
  Scenario plain = FloodedPlain(41);
  MemoryEstimate estimate = EstimateMemory(plain, Engine().ThreadIndexCount());
  ASSERT_EQ(estimate.changes, (int64_t{1} << 25) + 1);
  EXPECT_GE(estimate.Total(), PeakOfBuildAndFirstStep(plain));
}

}  // namespace
}  // namespace voxelwater::simulator
