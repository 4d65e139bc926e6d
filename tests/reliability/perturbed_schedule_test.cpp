// Whole steps under a perturbed schedule: the test copy of the library stalls its
// workers, as a seed chooses, wherever they race (the map's atomic steps, the
// appends, between ranges), so that a worker taken off its processor at the worst
// moment is the common case rather than one in ten thousand. The worlds are those
// on which the step fuzzer once saw a step fail on a loaded machine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/reliability/reliability_engine.h"
#include "tests/reliability/setting_comparison.h"
#include "tests/reliability/world_recipe.h"

namespace voxelwater::reliability {
namespace {

/// Four chunks around the origin, water at the top of the world and in a corner.
WorldRecipe FourChunksWithWaterAtTheTop() {
  WorldRecipe recipe;
  recipe.chunks = {{-1, -1}, {0, -1}, {-1, 0}, {0, 0}};
  recipe.states = {{{{-1, 4, -12}, {-1, 8, -12}}, 0x7f},
                   {{{4, 20, -1}, {7, 27, 2}}, 0x3f},
                   {{{-1, 255, -1}, {2, 262, 2}}, 0xff}};
  recipe.water = {{{{-16, 0, -16}, {-16, 0, -16}}, 18716},
                  {{{-1, 254, -1}, {2, 261, 2}}, 16127},
                  {{{-16, 7, -13}, {-15, 7, -13}}, 0}};
  recipe.steps = 8;
  return recipe;
}

/// Three chunks of an L, the largest mass of a recipe on a border.
WorldRecipe ThreeChunksWithAHeavyBox() {
  WorldRecipe recipe;
  recipe.chunks = {{0, 0}, {1, 0}, {1, 1}};
  recipe.water = {{{{14, 2, 0}, {15, 3, 3}}, LargestRecipeMass}};
  recipe.steps = 4;
  return recipe;
}

/// The worker counts compared with one worker; 4 is the step fuzzer's engine.
std::vector<int32_t> ComparedWorkers() { return WorkerCounts({2, 4}); }

/// One worker as the reference, then each compared count in both builds.
std::vector<RunSetting> Settings() {
  std::vector<RunSetting> settings = {{0, 1}};
  for (int32_t workers : ComparedWorkers())
    if (workers > 1)
      for (int32_t build : {0, 1}) settings.push_back({build, workers});
  return settings;
}

constexpr int32_t Seeds = 12;

/// On an engine no larger than the counts need, like the fuzzer's: the fewer thread
/// indices, the fewer slots the host gives the woken-chunk set.
class PerturbedScheduleTest : public ReliabilityTest {
 protected:
  int32_t EngineWorkers() const override { return ComparedWorkers().back(); }
};

TEST_F(PerturbedScheduleTest, StepsNeverFailAndMatchOneWorker) {
  struct Case {
    const char* name;
    WorldRecipe recipe;
  };
  const Case cases[] = {{"four chunks", FourChunksWithWaterAtTheTop()}, {"three chunks", ThreeChunksWithAHeavyBox()}};
  const std::vector<RunSetting> settings = Settings();
  for (const Case& c : cases)
    for (uint64_t seed = 1; seed <= Seeds; ++seed) {
      engine::StartSchedulePerturbation(TestSeed() + seed);
      std::optional<std::string> fault = FindFault(Engine(), c.recipe, settings);
      EXPECT_FALSE(fault.has_value()) << c.name << ", seed " << seed << ": " << *fault;
    }
}

}  // namespace
}  // namespace voxelwater::reliability
