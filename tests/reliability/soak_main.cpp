// voxelwater-soak: long runs that no test suite affords. A flood without ground
// water must keep its total mass exactly after every step; a valley fed by springs
// must never hold a negative mass and must settle. Each run is bounded by a step
// count and by wall time; the exit code is 0 only when every check held.
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "tests/reliability/world_recipe.h"
#include "tests/reliability/world_survey.h"

namespace voxelwater::reliability {
namespace {

using Clock = std::chrono::steady_clock;
using world::World;

struct SoakOptions {
  int32_t floodSteps = 100000;
  int32_t valleySteps = 100000;
  double seconds = 3600;  ///< per run
  int32_t workers = 0;
  int32_t build = -1;
};

/// Ground of the soak worlds: solid from y 0 up to the given height, inclusive.
StateBox Ground(int32_t _fromX, int32_t _fromZ, int32_t _toX, int32_t _toZ, int32_t _top) {
  return {{{_fromX, 0, _fromZ}, {_toX, _top, _toZ}}, Solid};
}

/// 4 x 4 chunks on a floor with a pillar at every inner chunk corner; a body of
/// water 16 columns wide and 56 deep along one side floods the rest.
WorldRecipe Flood() {
  WorldRecipe recipe;
  for (int32_t x = 0; x < 4; ++x)
    for (int32_t z = 0; z < 4; ++z) recipe.chunks.push_back({x, z});
  recipe.states.push_back(Ground(0, 0, 63, 63, 3));
  for (int32_t x = 16; x < 64; x += 16)
    for (int32_t z = 16; z < 64; z += 16) recipe.states.push_back(Ground(x - 1, z - 1, x, z, 24));
  recipe.water.push_back({{{0, 4, 0}, {15, 59, 63}}, FullMass});
  return recipe;
}

/// 4 x 2 chunks: a valley running along z, its slopes rising one voxel every two
/// columns, with a spring on each slope at half height.
WorldRecipe SpringValley() {
  WorldRecipe recipe;
  for (int32_t x = 0; x < 4; ++x)
    for (int32_t z = 0; z < 2; ++z) recipe.chunks.push_back({x, z});
  auto groundTop = [](int32_t _x) { return 3 + (_x < 32 ? 31 - _x : _x - 32) / 2; };
  for (int32_t x = 0; x < 64; ++x) recipe.states.push_back(Ground(x, 0, x, 31, groundTop(x)));
  for (int32_t x : {12, 51}) {
    for (int32_t z = 8; z < 24; ++z) {
      int32_t top = groundTop(x) + 1;
      recipe.states.push_back({{{x, top, z}, {x, top + 1, z}}, 0});
      recipe.groundWater.push_back({x, z, top, top + 1});
    }
  }
  return recipe;
}

struct RunResult {
  int32_t steps = 0;
  double seconds = 0;
  std::optional<std::string> fault;
};

/// Steps until _steps, the time limit, a fault, or (when _untilSettled) an empty
/// active set. _check looks at the survey after each step.
template <class Check>
RunResult Soak(World& _world, const SoakOptions& _options, int32_t _steps, bool _untilSettled, Check&& _check) {
  RunResult result;
  Clock::time_point start = Clock::now();
  while (result.steps < _steps && result.seconds < _options.seconds) {
    world::StepReport report = _world.Step();
    ++result.steps;
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!report.Succeeded()) {
      result.fault = "step " + std::to_string(result.steps) + " failed: " + report.failure->message;
      return result;
    }
    if ((result.fault = _check(Survey(_world), result.steps))) return result;
    if (_untilSettled && report.activeChunks == 0) return result;
  }
  return result;
}

bool RunFlood(engine::Engine& _engine, const SoakOptions& _options) {
  World world(_engine, {.workerCount = _options.workers});
  BuildWorld(Flood(), world);
  const int64_t poured = Survey(world).totalMass;
  RunResult result = Soak(world, _options, _options.floodSteps, false, [&](const WorldSurvey& _survey, int32_t _step) {
    std::optional<std::string> fault;
    if (_survey.totalMass != poured)
      fault = "total mass " + std::to_string(_survey.totalMass) + " after step " + std::to_string(_step) +
              ", poured " + std::to_string(poured);
    return fault;
  });
  world::WorldMass mass = world.TotalMass();
  if (!result.fault && (mass.outsideGroundWater != poured || mass.insideGroundWater != 0))
    result.fault = "the world's own total disagrees: " + std::to_string(mass.outsideGroundWater);
  std::printf("flood: 4 x 4 chunks, %d steps in %.1f s; total mass %lld, %s after every step; %zu active chunks at the end\n",
              result.steps, result.seconds, static_cast<long long>(poured),
              result.fault ? "NOT unchanged" : "unchanged", world.ActiveChunks().size());
  if (result.fault) std::printf("flood FAILED: %s\n", result.fault->c_str());
  return !result.fault;
}

bool RunValley(engine::Engine& _engine, const SoakOptions& _options) {
  World world(_engine, {.workerCount = _options.workers});
  BuildWorld(SpringValley(), world);
  RunResult result = Soak(world, _options, _options.valleySteps, true, [](const WorldSurvey& _survey, int32_t _step) {
    std::optional<std::string> fault;
    if (_survey.leastMass < 0)
      fault = "a mass of " + std::to_string(_survey.leastMass) + " after step " + std::to_string(_step);
    return fault;
  });
  bool settled = world.ActiveChunks().empty();
  if (!result.fault && !settled) result.fault = "still active after " + std::to_string(result.steps) + " steps";
  world::WorldMass mass = world.TotalMass();
  std::printf("valley: 4 x 2 chunks, %d steps in %.1f s; %s; no mass below 0 after any step; %lld outside the springs\n",
              result.steps, result.seconds, settled ? "settled" : "not settled",
              static_cast<long long>(mass.outsideGroundWater));
  if (result.fault) std::printf("valley FAILED: %s\n", result.fault->c_str());
  return !result.fault;
}

}  // namespace
}  // namespace voxelwater::reliability

int main(int argc, char** argv) {
  using namespace voxelwater;
  reliability::SoakOptions options;
  CLI::App app{"Long runs of the water simulation: a flood that must keep its mass, a spring valley that must settle."};
  app.add_option("--flood-steps", options.floodSteps, "Steps of the flood")->check(CLI::NonNegativeNumber);
  app.add_option("--valley-steps", options.valleySteps, "Most steps of the valley before it must have settled")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--seconds", options.seconds, "Wall-time limit of each run")->check(CLI::PositiveNumber);
  app.add_option("--workers", options.workers, "Workers of each parallel job; 0: one per hardware thread")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--build", options.build, "Processor build: -1 auto, 0 baseline, 1 wide")->check(CLI::Range(-1, 1));
  CLI11_PARSE(app, argc, argv);

  engine::EngineOptions engineOptions;
  engineOptions.workerCount = options.workers;
  engineOptions.build = options.build;
  engine::Engine engine(engineOptions);
  std::printf("build %d, %d workers\n", engine.SelectedBuild(), engine.WorkerCount());
  std::fflush(stdout);
  bool flood = reliability::RunFlood(engine, options);
  std::fflush(stdout);
  bool valley = reliability::RunValley(engine, options);
  return flood && valley ? 0 : 1;
}
