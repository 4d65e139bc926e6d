// The determinism matrix: a few scenarios stepped a few hundred times, and some of
// the simulator's built-in ones stepped a hundred times, with 1, 2, 3, 4, 8
// workers and twice the hardware threads, in both processor builds. The digest
// after every step must equal the one-worker baseline run's, and the final digest
// the golden value kept beside this file.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "simulator/builtin_scenarios.h"
#include "simulator/scenario_catalog.h"
#include "simulator/scenario_world.h"
#include "tests/reliability/reliability_engine.h"
#include "tests/reliability/world_recipe.h"
#include "tests/support/reversed_task_pool.h"
#include "world/determinism_log.h"

namespace voxelwater::reliability {
namespace {

using world::World;
using world::WorldPosition;

/// The solid floor of every scenario: section 0, y 0..3.
constexpr int32_t FloorTop = 3;

struct MatrixScenario {
  std::string name;
  int32_t steps;
  std::function<void(World&)> build;
  /// Changes the world before the given step (0 first); may be empty.
  std::function<void(World&, int32_t)> beforeStep;
  bool conservesMass;
};

MatrixScenario FromRecipe(std::string _name, const WorldRecipe& _recipe) {
  return {std::move(_name), _recipe.steps, [_recipe](World& _world) { BuildWorld(_recipe, _world); }, {},
          _recipe.ConservesMass()};
}

StateBox SolidFloor(int32_t _fromX, int32_t _fromZ, int32_t _toX, int32_t _toZ) {
  return {{{_fromX, 0, _fromZ}, {_toX, FloorTop, _toZ}}, Solid};
}

void OpenUp(World& _world, const std::vector<VoxelBox>& _boxes) {
  for (const VoxelBox& box : _boxes)
    for (int32_t x = box.from.x; x <= box.to.x; ++x)
      for (int32_t y = box.from.y; y <= box.to.y; ++y)
        for (int32_t z = box.from.z; z <= box.to.z; ++z) {
          _world.SetState({x, y, z}, 0);
          _world.RecordChange({x, y, z});
        }
}

/// A reservoir in the corner of chunk (-1, -1) where four chunks meet, walled in;
/// its two walls on the chunk borders are the dam, which opens at step 20.
MatrixScenario DamBreakAcrossACorner() {
  WorldRecipe recipe;
  recipe.chunks = {{-1, -1}, {-1, 0}, {0, -1}, {0, 0}};
  recipe.steps = 200;
  const std::vector<VoxelBox> dam = {{{0, 4, -8}, {0, 19, 0}}, {{-8, 4, 0}, {-1, 19, 0}}};
  recipe.states = {SolidFloor(-16, -16, 15, 15), {{{-9, 4, -9}, {-9, 19, 0}}, Solid},
                   {{{-9, 4, -9}, {0, 19, -9}}, Solid}, {dam[0], Solid}, {dam[1], Solid}};
  recipe.water = {{{{-8, 4, -8}, {-1, 15, -1}}, FullMass}};
  MatrixScenario scenario = FromRecipe("DamBreakAcrossACorner", recipe);
  scenario.beforeStep = [dam](World& _world, int32_t _step) {
    if (_step == 20) OpenUp(_world, dam);
  };
  return scenario;
}

/// Water poured where three chunks meet and the fourth, (1, 1), is missing: none
/// may flow toward it or off the world's edges.
MatrixScenario FlowTowardAMissingNeighbour() {
  WorldRecipe recipe;
  recipe.chunks = {{0, 0}, {1, 0}, {0, 1}};
  recipe.steps = 200;
  recipe.states = {SolidFloor(0, 0, 31, 31)};
  recipe.water = {{{{12, 4, 12}, {19, 13, 19}}, FullMass}, {{{14, 30, 14}, {17, 33, 17}}, 2 * FullMass}};
  return FromRecipe("FlowTowardAMissingNeighbour", recipe);
}

/// A channel across the border of two chunks: springs on one side feed water that
/// runs across the border to a drain on the other, where a falling column ends too.
MatrixScenario SpringsAndDrains() {
  WorldRecipe recipe;
  recipe.chunks = {{0, 0}, {1, 0}};
  recipe.steps = 200;
  recipe.states = {SolidFloor(0, 0, 31, 15), {{{0, FloorTop + 1, 4}, {31, FloorTop + 4, 15}}, Solid}};
  for (int32_t x = 11; x <= 12; ++x)
    for (int32_t z = 1; z <= 2; ++z) recipe.groundWater.push_back({x, z, FloorTop + 1, FloorTop + 2});
  for (int32_t x = 20; x <= 23; ++x)
    for (int32_t z = 0; z <= 3; ++z) recipe.groundWater.push_back({x, z, FloorTop + 1, FloorTop + 1});
  recipe.water = {{{{21, 40, 1}, {22, 47, 2}}, FullMass}};
  return FromRecipe("SpringsAndDrains", recipe);
}

/// "dam-break" becomes "DamBreak": test names take letters and digits only.
std::string CamelCase(std::string_view _name) {
  std::string camel;
  bool startsWord = true;
  for (char c : _name) {
    if (c == '-') {
      startsWord = true;
      continue;
    }
    camel += startsWord ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    startsWord = false;
  }
  return camel;
}

/// A built-in scenario of the simulator, for a hundred steps; one without rain, whose
/// drops would need stepping of their own.
MatrixScenario Builtin(std::string_view _name) {
  for (const simulator::BuiltinScenario& builtin : simulator::BuiltinScenarios()) {
    if (builtin.name != _name) continue;
    auto scenario = std::make_shared<const simulator::Scenario>(simulator::LoadBuiltin(builtin));
    EXPECT_FALSE(scenario->rain) << _name << " rains";
    return {"Builtin" + CamelCase(_name), 100, [scenario](World& _world) { simulator::BuildWorld(*scenario, _world); },
            {}, scenario->groundWater.empty()};
  }
  ADD_FAILURE() << "no built-in scenario " << _name;
  return {};
}

/// The digest after every step of the first _steps (-1: all), logging each job's
/// chunks into _log when given.
std::vector<uint64_t> DigestsOf(engine::Engine& _engine, const MatrixScenario& _scenario, int32_t _workers,
                                int32_t _steps = -1, world::DeterminismLog* _log = nullptr) {
  World world(_engine, {.workerCount = _workers, .determinismLog = _log});
  _scenario.build(world);
  const world::WorldMass startMass = world.TotalMass();
  const int32_t steps = _steps < 0 ? _scenario.steps : _steps;
  std::vector<uint64_t> digests;
  for (int32_t step = 0; step < steps; ++step) {
    if (_scenario.beforeStep) _scenario.beforeStep(world, step);
    world::StepReport report = world.Step();
    EXPECT_TRUE(report.Succeeded()) << "step " << step << ": " << report.failure->message;
    if (!report.Succeeded()) return digests;
    digests.push_back(world.Digest());
  }
  if (_scenario.conservesMass && steps == _scenario.steps) {
    EXPECT_EQ(world.TotalMass().outsideGroundWater, startMass.outsideGroundWater) << "water appeared or vanished";
  }
  return digests;
}

/// Reruns the one-worker baseline and a run that parted from it for their first
/// _steps, this time with determinism logs, and names where the logs first differ.
/// Only a failing comparison pays for it.
std::string WhereTheRunParts(engine::Engine& _engine, const MatrixScenario& _scenario, int32_t _build,
                             int32_t _workers, int32_t _steps) {
  world::DeterminismLog expected, actual;
  _engine.Initialize(0);
  DigestsOf(_engine, _scenario, 1, _steps, &expected);
  _engine.Initialize(_build);
  DigestsOf(_engine, _scenario, _workers, _steps, &actual);
  return world::FirstDifference(expected, actual).value_or("its logs agree, so the digest parts elsewhere");
}

/// The golden final digests by scenario name, each with the step count it holds for.
std::map<std::string, std::pair<int32_t, uint64_t>> GoldenDigests() {
  std::map<std::string, std::pair<int32_t, uint64_t>> golden;
  std::ifstream file(VOXELWATER_GOLDEN_DIGESTS);
  EXPECT_TRUE(file) << "cannot read " << VOXELWATER_GOLDEN_DIGESTS;
  for (std::string line; std::getline(file, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string name;
    int32_t steps = 0;
    uint64_t digest = 0;
    fields >> name >> steps >> std::hex >> digest;
    golden[name] = {steps, digest};
  }
  return golden;
}

std::string GoldenLine(const MatrixScenario& _scenario, uint64_t _digest) {
  std::ostringstream line;
  line << _scenario.name << ' ' << _scenario.steps << " 0x" << std::hex << _digest;
  return line.str();
}

/// The first step after which the two runs differ, or -1.
int32_t FirstDifference(const std::vector<uint64_t>& _expected, const std::vector<uint64_t>& _actual) {
  for (size_t step = 0; step < std::max(_expected.size(), _actual.size()); ++step)
    if (step >= _expected.size() || step >= _actual.size() || _expected[step] != _actual[step])
      return static_cast<int32_t>(step);
  return -1;
}

/// gtest names the scenario in a failure instead of dumping its bytes.
void PrintTo(const MatrixScenario& _scenario, std::ostream* _out) { *_out << _scenario.name; }

class DeterminismMatrixTest : public ReliabilityTest, public ::testing::WithParamInterface<MatrixScenario> {};

TEST_P(DeterminismMatrixTest, EveryStepMatchesOneWorkerAndTheLastMatchesItsGoldenDigest) {
  const MatrixScenario& scenario = GetParam();
  ASSERT_EQ(Engine().Initialize(0), 0);
  const std::vector<uint64_t> baseline = DigestsOf(Engine(), scenario, 1);
  ASSERT_EQ(baseline.size(), static_cast<size_t>(scenario.steps));

  for (int32_t build : {0, 1}) {
    if (Engine().Initialize(build) != 0) continue;  // no wide build on this processor
    for (int32_t workers : MatrixWorkerCounts()) {
      if (build == 0 && workers == 1) continue;
      int32_t step = FirstDifference(baseline, DigestsOf(Engine(), scenario, workers));
      if (step >= 0)
        ADD_FAILURE() << "build " << build << " with " << workers << " workers differs after step " << step + 1
                      << ", first at " << WhereTheRunParts(Engine(), scenario, build, workers, step + 1);
    }
  }

  auto golden = GoldenDigests();
  auto entry = golden.find(scenario.name);
  ASSERT_NE(entry, golden.end()) << "no golden digest; if the run is right, add: " << GoldenLine(scenario, baseline.back());
  EXPECT_EQ(entry->second.first, scenario.steps) << "the golden digest is for another step count";
  EXPECT_EQ(entry->second.second, baseline.back())
      << "the simulation changed; if that is intended, say why in the commit and write: "
      << GoldenLine(scenario, baseline.back());
}

// The matrix's own scenarios stepped on a host's task system (the tests' pool, which
// starts a job's participants in reverse order) give the one-worker digests.
class HostTaskSystemMatrixTest : public DeterminismMatrixTest {};

TEST_P(HostTaskSystemMatrixTest, EveryStepMatchesOneWorker) {
  const MatrixScenario& scenario = GetParam();
  const std::vector<uint64_t> baseline = DigestsOf(Engine(), scenario, 1);
  for (int32_t participants : {2, 4}) {
    testing::ReversedTaskPool pool(participants);
    engine::Engine& hosted = ReliabilityEngine(0, pool.Tasks());
    ASSERT_EQ(hosted.Initialize(-1), 0);
    int32_t step = FirstDifference(baseline, DigestsOf(hosted, scenario, 0));
    EXPECT_LT(step, 0) << participants << " participants differ after step " << step + 1;
    EXPECT_GT(pool.Jobs(), scenario.steps) << "the steps ran elsewhere";
    // The pool goes before the engine would: start the fixture's engine again.
    Engine();
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, HostTaskSystemMatrixTest,
                         ::testing::Values(DamBreakAcrossACorner(), FlowTowardAMissingNeighbour(), SpringsAndDrains()),
                         [](const ::testing::TestParamInfo<MatrixScenario>& _info) { return _info.param.name; });

INSTANTIATE_TEST_SUITE_P(Scenarios, DeterminismMatrixTest,
                         ::testing::Values(DamBreakAcrossACorner(), FlowTowardAMissingNeighbour(), SpringsAndDrains(),
                                           Builtin("dam-break"), Builtin("drain")),
                         [](const ::testing::TestParamInfo<MatrixScenario>& _info) { return _info.param.name; });

}  // namespace
}  // namespace voxelwater::reliability
