// voxelwater run: build or load a world, step it with a progress bar, draw its
// pictures, save it, and tell what happened.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>

#include "simulator/commands.h"
#include "simulator/engine_start.h"
#include "simulator/memory_estimate.h"
#include "simulator/output_folder.h"
#include "simulator/pictures/run_chart.h"
#include "simulator/pictures/run_pictures.h"
#include "simulator/progress_bar.h"
#include "simulator/run_history.h"
#include "simulator/run_state.h"
#include "simulator/run_summary.h"
#include "simulator/scenario_catalog.h"
#include "simulator/scenario_world.h"
#include "simulator/stop_signals.h"
#include "simulator/user_error.h"

namespace voxelwater::simulator {

namespace {

using Clock = std::chrono::steady_clock;

/// The most time spent weighing the world, as a share of the time spent stepping it.
constexpr double MassBudget = 0.25;
/// About how many frames an animation has over the scenario's steps when --every does not say.
constexpr int64_t AnimationFrames = 60;

double Seconds(std::chrono::nanoseconds _time) { return std::chrono::duration<double>(_time).count(); }

void AddJobTimes(JobSeconds& _total, const world::JobTimes& _times) {
  _total.collectChunks += Seconds(_times.collectChunks);
  _total.calcFlows += Seconds(_times.calcFlows);
  _total.applyFlows += Seconds(_times.applyFlows);
  _total.updateChunks += Seconds(_times.updateChunks);
}

/// The columns from the world's first chunk corner to its last.
ColumnRect ColumnsOf(const world::World& _world) {
  std::vector<ChunkKey> keys = _world.ChunkKeys();
  if (keys.empty()) return {0, 0, -1, -1};
  ColumnRect columns{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
  for (ChunkKey key : keys) {
    columns.minX = std::min(columns.minX, key.x * ChunkSize);
    columns.minZ = std::min(columns.minZ, key.z * ChunkSize);
    columns.maxX = std::max(columns.maxX, key.x * ChunkSize + ChunkSize - 1);
    columns.maxZ = std::max(columns.maxZ, key.z * ChunkSize + ChunkSize - 1);
  }
  return columns;
}

bool Contains(const ColumnRect& _outer, const ColumnRect& _inner) {
  return _outer.minX <= _inner.minX && _inner.maxX <= _outer.maxX && _outer.minZ <= _inner.minZ &&
         _inner.maxZ <= _outer.maxZ;
}

std::optional<ChunkKey> FirstMissingChunk(const world::World& _world, const ColumnRect& _columns) {
  ChunkKey low = world::ChunkOfColumn(_columns.minX, _columns.minZ);
  ChunkKey high = world::ChunkOfColumn(_columns.maxX, _columns.maxZ);
  for (int32_t z = low.z; z <= high.z; ++z)
    for (int32_t x = low.x; x <= high.x; ++x)
      if (!_world.HasChunk({x, z})) return ChunkKey{x, z};
  return std::nullopt;
}

std::string ColumnsText(const ColumnRect& _columns) {
  return "x " + std::to_string(_columns.minX) + " to " + std::to_string(_columns.maxX) + ", z " +
         std::to_string(_columns.minZ) + " to " + std::to_string(_columns.maxZ);
}

class Run {
 public:
  explicit Run(const RunOptions& _options)
      : stop(true),
        startingUp(std::in_place),
        options(_options),
        scenario(ChooseScenario(_options)),
        stepLimit(_options.untilSettled ? _options.maxSteps : _options.steps.value_or(scenario.steps)),
        progress(stderr, WantsProgress(stderr, _options.quiet), stepLimit, _options.untilSettled) {
    if (!options.out.empty()) out.emplace(options.out);
    if (!options.save.empty()) RequireSavable(options.save);
    engine = StartEngine(options.threads, options.build);
    world = std::make_unique<world::World>(PrepareWorld());
    std::optional<RunState> saved = SavedRun();
    if (saved) Resume(*saved);
    if (scenario.rain) rain.emplace(*scenario.rain, DefaultRainHeight(scenario));
    // The rain goes on from where it stood only when it is the rain that was saved.
    if (rain && saved && saved->rain && SameRain(rain->Settings(), *saved->rain))
      rain->ResumeGenerator(saved->rainGenerator);
    startingUp.reset();
  }

  int Execute() {
    Clock::time_point begin = Clock::now();
    lastRecord = {firstStep, false, 0, 0, 0, 0, static_cast<int64_t>(world->ActiveChunks().size())};
    MeasureMass(lastRecord);
    summary.waterAtStart = lastRecord.freeWater;
    // A resumed run's start is the saved run's last step, already recorded and drawn by it.
    if (!resumed) history.Add(lastRecord);
    // Fixed now for every picture of this run, and saved for a run that goes on
    // from it. A run resumed alone draws on as the saved run drew; a scenario
    // named beside --load may reach further, so its layout covers both.
    if (savedLayout && options.scenario.empty())
      pictureLayout = savedLayout;
    else if (out || !options.save.empty())
      pictureLayout = RunLayout(*world, scenario.section, RainOverRun(), savedLayout);
    if (out) {
      pictures.emplace(*out, scenario.name, *pictureLayout, FrameSteps{options.every, AnimationSpacing()},
                       engine->WorkerCount());
      if (!resumed) pictures->AtStep(*world, 0, "start");
    }
    if (int failed = Loop(); failed != 0) return failed;
    progress.Finish();
    Finish();
    summary.wallSeconds = std::chrono::duration<double>(Clock::now() - begin).count();
    return Report();
  }

 private:
  /// With --load and no scenario, an empty one: the loaded world alone.
  static Scenario ChooseScenario(const RunOptions& _options) {
    if (!_options.scenario.empty()) return ResolveScenario(_options.scenario);
    if (!_options.load.empty()) return Scenario{};
    return ResolveScenario(std::string(DefaultScenarioName()));
  }

  world::World PrepareWorld() {
    if (options.load.empty()) {
      RequireMemoryFits(EstimateMemory(scenario, engine->ThreadIndexCount()), ProcessMemoryLimit());
      world::World built(*engine);
      BuildWorld(scenario, built);
      return built;
    }
    world::World loaded = LoadWorld(*engine, options.load);
    if (!options.scenario.empty()) RequireFits(loaded);
    // The pictures and the summary show the world that runs, not the scenario that
    // lends it steps and rain: by the name its run state keeps (see Resume), or for
    // a file without one, by the file's name.
    scenario.name = std::filesystem::path(options.load).stem().string();
    return loaded;
  }

  /// The run the loaded world was saved by, when it carries one.
  std::optional<RunState> SavedRun() const {
    if (options.load.empty()) return std::nullopt;
    return SavedRunOf(*world, options.load);
  }

  /// Goes on from the saved run: its steps, its chart, its name and, unless a
  /// scenario gives its own, its rain.
  void Resume(RunState& _saved) {
    resumed = true;
    firstStep = _saved.step;
    history.Resume(std::move(_saved.history), _saved.historyStride);
    scenario.name = _saved.scenario;
    if (options.scenario.empty()) scenario.rain = _saved.rain;
    savedLayout = _saved.pictures;
  }

  /// A scenario named beside --load gives the loaded world its steps, its rain and
  /// its section plane; refuses one whose rain or plane lies off the world.
  void RequireFits(const world::World& _world) const {
    ColumnRect covered = ColumnsOf(_world);
    std::string refusal = "cannot run " + scenario.name + " on the world loaded from " + options.load + ": ";
    std::string advice = "; run the loaded world alone, or with a scenario that fits it";
    if (scenario.rain) {
      const ColumnRect& wet = scenario.rain->columns;
      std::string falls = "its rain falls on columns " + ColumnsText(wet);
      if (!Contains(covered, wet))
        throw UserError(refusal + falls + ", but the world covers only " + ColumnsText(covered) + advice);
      if (std::optional<ChunkKey> missing = FirstMissingChunk(_world, wet))
        throw UserError(refusal + falls + ", but the world has no chunk (" + std::to_string(missing->x) + ", " +
                        std::to_string(missing->z) + ") under it" + advice);
    }
    if (scenario.section) {
      bool alongX = scenario.section->along == Axis::X;
      int32_t at = scenario.section->at;
      if (at < (alongX ? covered.minZ : covered.minX) || at > (alongX ? covered.maxZ : covered.maxX))
        throw UserError(refusal + "its section plane " + (alongX ? "z = " : "x = ") + std::to_string(at) +
                        " lies outside the world, which covers " + ColumnsText(covered) + advice);
    }
  }

  /// Returns a non-zero exit code when a step failed.
  int Loop() {
    for (int64_t step = firstStep + 1; step <= firstStep + stepLimit; ++step) {
      Clock::time_point stepBegin = Clock::now();
      if (rain) summary.rainAdded += rain->Drop(*world);
      world::StepReport report = world->Step();
      summary.stepSeconds += std::chrono::duration<double>(Clock::now() - stepBegin).count();
      if (!report.Succeeded()) return StepFailed(step, *report.failure);
      Record(step, report);
      if (pictures) pictures->AtStep(*world, step, "step " + std::to_string(step));
      summary.settled = report.activeChunks == 0 && world->PendingChangeCount() == 0;
      if (options.untilSettled && summary.settled) break;
      if (stop.Requested()) {
        summary.interrupted = true;
        break;
      }
    }
    return 0;
  }

  void Record(int64_t _step, const world::StepReport& _report) {
    summary.steps = _step - firstStep;
    summary.voxelsVisited += _report.stats.voxelsProcessed;
    summary.flows += _report.stats.flowCount;
    AddJobTimes(summary.jobs, _report.times);
    lastRecord = {_step, false, 0, 0, _report.stats.voxelsProcessed, _report.stats.flowCount, _report.activeChunks};
    if (massSeconds <= MassBudget * summary.stepSeconds) MeasureMass(lastRecord);
    history.Add(lastRecord);
    progress.Update({_step - firstStep, _report.activeChunks, _report.stats.voxelsProcessed});
  }

  /// Weighing a large world costs more than stepping it, so the chart's mass line
  /// is measured only as often as MassBudget allows.
  void MeasureMass(StepRecord& _record) {
    Clock::time_point begin = Clock::now();
    world::WorldMass mass = world->TotalMass();
    massSeconds += std::chrono::duration<double>(Clock::now() - begin).count();
    _record.massKnown = true;
    _record.totalMass = mass.outsideGroundWater + mass.insideGroundWater;
    _record.freeWater = mass.outsideGroundWater;
    summary.hasGroundWater |= mass.insideGroundWater > 0;
  }

  int StepFailed(int64_t _step, const world::StepFailure& _failure) {
    progress.Finish();
    std::cerr << "voxelwater: step " << _step << " failed in the " << _failure.job << " job: " << _failure.exceptionType
              << ": " << _failure.message << '\n';
    return ExitStepFailed;
  }

  /// The steps between frames of the animations: --every's, or as many as keep
  /// the run the scenario plans to about AnimationFrames frames.
  std::optional<int64_t> AnimationSpacing() const {
    if (!options.animate) return std::nullopt;
    if (options.every > 0) return options.every;
    int64_t steps = options.steps.value_or(scenario.steps);
    return std::max<int64_t>(1, (steps + AnimationFrames - 1) / AnimationFrames);
  }

  /// How high and how much the rain of the whole run can reach.
  std::optional<RainReach> RainOverRun() const {
    if (!scenario.rain) return std::nullopt;
    return RainReach{scenario.rain->height.value_or(DefaultRainHeight(scenario)),
                     int64_t{scenario.rain->dropsPerStep} * scenario.rain->dropMass * stepLimit};
  }

  void Finish() {
    finalRun = RunState{lastRecord.step,
                        scenario.name,
                        rain ? std::optional<Rain>(rain->Settings()) : std::nullopt,
                        rain ? rain->GeneratorState() : "",
                        history.Stride(),
                        {history.Records().begin(), history.Records().end()},
                        pictureLayout};
    if (!lastRecord.massKnown) MeasureMass(lastRecord);
    summary.waterAtEnd = lastRecord.freeWater;
    history.AddFinal(lastRecord);
    summary.scenario = scenario.name;
    summary.threads = engine->WorkerCount();
    summary.build = BuildName(engine->SelectedBuild());
    summary.chunks = static_cast<int64_t>(world->ChunkKeys().size());
    summary.activeChunksAtEnd = static_cast<int64_t>(world->ActiveChunks().size());
    summary.digest = world->Digest();
    WriteResults();
  }

  /// The last pictures, the chart and the save. A result that cannot be written
  /// does not keep the others from being written, nor the summary from being told.
  void WriteResults() {
    std::string moment = "step " + std::to_string(lastRecord.step);
    if (pictures) KeepFailure([&] {
        for (const std::filesystem::path& picture : pictures->Finish(*world, lastRecord.step, moment))
          summary.pictures.push_back(picture.string());
      });
    if (out) KeepFailure([&] {
        std::filesystem::path chart = out->File("chart.png");
        DrawRunChart(history.Records(), {scenario.name, moment}, chart);
        summary.pictures.push_back(chart.string());
      });
    if (!options.save.empty()) KeepFailure([&] {
        world->SetRunState(EncodeRunState(finalRun));
        SaveWorld(*world, options.save);
        summary.savedTo = options.save;
      });
  }

  template <typename Write>
  void KeepFailure(Write _write) {
    try {
      _write();
    } catch (const UserError& error) {
      writeFailures.emplace_back(error.what());
    }
  }

  /// The summary, then what could not be written.
  int Report() const {
    if (options.json)
      std::cout << SummaryJson(summary).dump(2) << '\n';
    else
      std::cout << SummaryText(summary);
    std::cout.flush();
    for (const std::string& failure : writeFailures) std::cerr << "voxelwater: " << failure << '\n';
    if (!writeFailures.empty()) return ExitUserError;
    if (summary.interrupted) return ExitStoppedBy(stop.Signal());
    if (summary.Balance() == Conservation::Broken) return ExitNotConserved;
    return options.untilSettled && !summary.settled ? ExitNotSettled : 0;
  }

  /// The first stop signal ends the run after the step in flight, so the pictures
  /// and the summary still come out; the next stops the program.
  StopSignals stop;
  /// Until the run is ready to step, a stop ends it at once: there is nothing to report yet.
  std::optional<StartingUp> startingUp;
  const RunOptions& options;
  Scenario scenario;
  int64_t stepLimit;
  ProgressBar progress;
  std::optional<OutputFolder> out;
  std::unique_ptr<engine::Engine> engine;
  std::unique_ptr<world::World> world;
  std::optional<RainMaker> rain;
  std::optional<PictureLayout> savedLayout;    ///< the pictures' layout of the run resumed
  std::optional<PictureLayout> pictureLayout;  ///< with --out or --save: fixed from the world the run starts with
  std::optional<RunPictures> pictures;         ///< with --out
  RunHistory history;
  bool resumed = false;   ///< going on from the run a loaded world was saved by
  int64_t firstStep = 0;  ///< the step the world had reached when this run began
  RunState finalRun;      ///< what a run resumed from this one's save goes on from
  RunSummary summary;
  double massSeconds = 0;
  StepRecord lastRecord{};
  std::vector<std::string> writeFailures;
};

}  // namespace

int RunCommand(const RunOptions& _options) { return Run(_options).Execute(); }

}  // namespace voxelwater::simulator
