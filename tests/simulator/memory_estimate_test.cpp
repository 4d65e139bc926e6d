// The memory a scenario's world needs, judged before it is built: the estimate
// bounds what building the world and its first step really allocate, a world the
// machine cannot hold is refused with both figures, and the largest world of 2^25
// wet voxels and more is built and stepped.
#include "simulator/memory_estimate.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>

#include "simulator/builtin_scenarios.h"
#include "simulator/scenario_catalog.h"
#include "simulator/scenario_file.h"
#include "simulator/scenario_world.h"
#include "simulator/user_error.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/test_folder.h"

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
    RequireMemoryFits(full, {8 * GiB, "this machine's 8.0 GiB"});
    ADD_FAILURE() << "not refused";
  } catch (const UserError& _error) {
    std::string message = _error.what();
    EXPECT_NE(message.find("needs about " + MemoryText(full.Total())), std::string::npos) << message;
    EXPECT_NE(message.find("more than this machine's 8.0 GiB"), std::string::npos) << message;
  }
  EXPECT_NO_THROW(RequireMemoryFits(full, {full.Total(), "this machine's"}));
  EXPECT_GT(ProcessMemoryLimit().bytes, 0);
}

// Under ulimit -v a world the machine could hold is still too large for the
// process: its allocation would fail mid-build and abort.
TEST(ProcessMemoryLimitDeathTest, TheAddressSpaceLimitCountsBesideWhatIsInUse) {
  EXPECT_EXIT(
      {
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        std::ifstream statm("/proc/self/statm");
        int64_t usedPages = 0;
        statm >> usedPages;
        rlim_t allowed = static_cast<rlim_t>(usedPages * sysconf(_SC_PAGESIZE) + GiB);
        limit.rlim_cur = std::min(limit.rlim_max, allowed);
        if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
        MemoryLimit found = ProcessMemoryLimit();
        bool named = found.what.find("the address-space limit leaves (ulimit -v") != std::string::npos;
        std::_Exit(found.bytes <= GiB && found.bytes > GiB / 2 && named ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A process in a nested control group is held to the tightest limit on its way
// to the root, in either version of the tree.
TEST(ProcessMemoryLimitTest, EveryControlGroupAboveTheProcessCounts) {
  std::filesystem::path root = testing::TestFolder("voxelwater-cgroups");
  std::filesystem::remove_all(root);
  auto group = [&](const std::filesystem::path& _path, const char* _limitFile, const char* _limit,
                   const char* _usageFile, int64_t _used) {
    std::filesystem::create_directories(root / _path);
    std::ofstream(root / _path / _limitFile) << _limit << "\n";
    std::ofstream(root / _path / _usageFile) << _used << "\n";
  };
  group("", "memory.max", "max", "memory.current", 0);
  group("outer", "memory.max", std::to_string(6 * GiB).c_str(), "memory.current", 1 * GiB);
  group("outer/inner", "memory.max", std::to_string(8 * GiB).c_str(), "memory.current", 0);
  group("outer/inner/self", "memory.max", "max", "memory.current", 0);
  std::optional<MemoryLimit> v2 = ControlGroupLimit(root, "0::/outer/inner/self\n");
  ASSERT_TRUE(v2.has_value());
  EXPECT_EQ(v2->bytes, 5 * GiB) << "the outer group's 6 GiB, 1 GiB of it in use";
  EXPECT_NE(v2->what.find((root / "outer/memory.max").string()), std::string::npos) << v2->what;

  group("memory/jobs/one", "memory.limit_in_bytes", std::to_string(2 * GiB).c_str(), "memory.usage_in_bytes", GiB / 2);
  group("memory", "memory.limit_in_bytes", "9223372036854771712", "memory.usage_in_bytes", GiB);
  std::optional<MemoryLimit> v1 = ControlGroupLimit(root, "4:memory:/jobs/one\n1:cpu:/\n0::/\n");
  ASSERT_TRUE(v1.has_value());
  EXPECT_EQ(v1->bytes, GiB + GiB / 2);
  EXPECT_FALSE(ControlGroupLimit(root, "0::/\n").has_value()) << "the root sets no limit";
  EXPECT_FALSE(ControlGroupLimit(root, "").has_value());
  std::filesystem::remove_all(root);
}

TEST_F(MemoryEstimateTest, MoreChangesThanTheRecordsHoldAreRefused) {
  // Boxes may overlap; each records its voxels.
  std::string threeTimes = FullWorld;
  threeTimes += "[[water]]\nmin = [0, 0, 0]\nmax = [1023, 255, 1023]\n";
  threeTimes += "[[water]]\nmin = [0, 0, 0]\nmax = [1023, 255, 1023]\n";
  MemoryEstimate estimate = EstimateMemory(Parse(threeTimes), Engine().ThreadIndexCount());
  try {
    RequireMemoryFits(estimate, {int64_t{1} << 50, "this machine's"});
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
