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

/// Compares the library with the plain rules in the middle of each step too: after
/// the collection, as the dense pass starts its step, and after the application,
/// when the dense pass has applied its changes, counting the wakes the library
/// queued for the chunk-set update. A voxel left asleep there has often settled in
/// both by the step's end. Holds the first difference it saw.
class MidStepComparison {
 public:
  explicit MidStepComparison(oracle::DenseWater& _plain) : plain_(_plain) {}

  void AfterJob(const std::string& _job, const world::World& _world) {
    if (_job == world::CollectChunksJob) {
      applied_ = false;
      Compare(_world, "after the collection", oracle::DenseWater::LibraryActivity::Bits);
    } else if (_job == world::ApplyFlowsJob) {
      plain_.Step();
      applied_ = true;
      Compare(_world, "after the application", oracle::DenseWater::LibraryActivity::BitsAndQueuedWakes);
    }
  }
  /// Steps the dense pass when the library's step had no chunk to apply.
  void FinishStep() {
    if (!applied_) plain_.Step();
  }
  const std::optional<std::string>& Difference() const { return difference_; }

 private:
  void Compare(const world::World& _world, const char* _moment, oracle::DenseWater::LibraryActivity _activity) {
    if (difference_) return;
    if (std::optional<std::string> found = plain_.FirstDifference(_world, _activity))
      difference_ = std::string(_moment) + ": " + *found;
  }

  oracle::DenseWater& plain_;
  bool applied_ = false;
  std::optional<std::string> difference_;
};

/// Steps one world, checking each step on its own, and with _againstOracle each
/// step against the plain rules too, in its middle and at its end; the fingerprint
/// after each step goes into _trace.
std::optional<std::string> RunOne(engine::Engine& _engine, const WorldRecipe& _recipe, RunSetting _setting,
                                  bool _againstOracle, std::vector<uint64_t>& _trace) {
  std::optional<oracle::DenseWater> plain;
  std::optional<MidStepComparison> midStep;
  auto compareMidStep = [&](const char* _job, const world::World& _world) {
    if (midStep) midStep->AfterJob(_job, _world);
  };
  world::World world(_engine, {.workerCount = _setting.workers, .afterEachJob = compareMidStep});
  const std::vector<world::WorldPosition> changes = BuildWorld(_recipe, world);
  if (_againstOracle) {
    plain.emplace(world, changes);
    midStep.emplace(*plain);
  }
  const int64_t startMass = Survey(world).totalMass;
  for (int32_t step = 0; step < _recipe.steps; ++step) {
    world::StepReport report = world.Step();
    if (!report.Succeeded())
      return "the step failed in " + report.failure->job + " with " + report.failure->exceptionType + " (" +
             report.failure->message + ") " + AtStep(step, _setting);
    if (plain) {
      midStep->FinishStep();
      if (const std::optional<std::string>& difference = midStep->Difference())
        return "the library and the plain rules differ in step " + std::to_string(step + 1) + " (" +
               Describe(_setting) + "), " + *difference;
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
