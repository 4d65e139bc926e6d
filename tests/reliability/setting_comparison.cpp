// Every setting runs the same steps from the same recipe; the first setting's
// fingerprints after each step are the reference for the others, and that first
// run is compared after each step with the dense pass over the plain rules.
#include "tests/reliability/setting_comparison.h"

#include <vector>

#include "tests/oracle/dense_water.h"
#include "tests/reliability/world_survey.h"

namespace voxelwater::reliability {
namespace {

/// The engine answers -2 when the wide build is asked for on a processor without it.
constexpr int32_t BuildUnavailable = -2;

std::string Describe(RunSetting _setting) {
  return "build " + std::to_string(_setting.build) + " with " + std::to_string(_setting.workers) + " workers";
}

std::string AtStep(int32_t _step, RunSetting _setting) {
  return "after step " + std::to_string(_step + 1) + " (" + Describe(_setting) + ")";
}

/// Steps one world, checking each step on its own, and with _againstOracle each
/// step against the plain rules too; the fingerprint after each step goes into _trace.
std::optional<std::string> RunOne(engine::Engine& _engine, const WorldRecipe& _recipe, RunSetting _setting,
                                  bool _againstOracle, std::vector<uint64_t>& _trace) {
  world::World world(_engine, {.workerCount = _setting.workers});
  const std::vector<world::WorldPosition> changes = BuildWorld(_recipe, world);
  std::optional<oracle::DenseWater> plain;
  if (_againstOracle) plain.emplace(world, changes);
  const int64_t startMass = Survey(world).totalMass;
  for (int32_t step = 0; step < _recipe.steps; ++step) {
    world::StepReport report = world.Step();
    if (!report.Succeeded())
      return "the step failed in " + report.failure->job + " with " + report.failure->exceptionType + " (" +
             report.failure->message + ") " + AtStep(step, _setting);
    if (plain) {
      plain->Step();
      if (std::optional<std::string> difference = plain->FirstDifference(world))
        return "the library and the plain rules differ " + AtStep(step, _setting) + ": " + *difference;
    }
    WorldSurvey survey = Survey(world);
    if (survey.leastMass < 0)
      return "a mass of " + std::to_string(survey.leastMass) + " " + AtStep(step, _setting);
    if (_recipe.ConservesMass() && survey.totalMass != startMass)
      return "the total mass went from " + std::to_string(startMass) + " to " + std::to_string(survey.totalMass) +
             " " + AtStep(step, _setting);
    _trace.push_back(survey.fingerprint);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> FindFault(engine::Engine& _engine, const WorldRecipe& _recipe,
                                     std::span<const RunSetting> _settings) {
  std::optional<RunSetting> reference;
  std::vector<uint64_t> expected;
  for (RunSetting setting : _settings) {
    int32_t initialized = _engine.Initialize(setting.build);
    if (initialized == BuildUnavailable) continue;
    if (initialized != 0) return "the library refused build " + std::to_string(setting.build) + " with " + std::to_string(initialized);
    std::vector<uint64_t> trace;
    if (std::optional<std::string> fault = RunOne(_engine, _recipe, setting, !reference, trace)) return fault;
    if (!reference) {
      reference = setting;
      expected = trace;
      continue;
    }
    for (size_t step = 0; step < trace.size(); ++step)
      if (trace[step] != expected[step])
        return "the world differs from " + Describe(*reference) + " " + AtStep(static_cast<int32_t>(step), setting);
  }
  return std::nullopt;
}

}  // namespace voxelwater::reliability
