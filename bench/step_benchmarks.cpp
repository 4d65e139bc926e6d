// Benchmarks of whole steps, of each job alone and of the host's work between
// the jobs, on the flood and dam-break worlds and on large worlds of up to 4096
// chunks, over worker counts and both processor builds, beside the
// straightforward jobs and the dense classic pass.
//
// Every measurement loads the scenario's snapshot and runs a window of steps
// from it, so each repetition does exactly the same work. The reported time is
// per step; ratios to the other runs of the same program stand beside it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_engine.h"
#include "bench/bench_worlds.h"
#include "tests/oracle/dense_water.h"
#include "world/world.h"

namespace voxelwater::bench {
namespace {

using Clock = std::chrono::steady_clock;

enum class Part { Step, CollectChunks, CalcFlows, ApplyFlows, UpdateChunks, HostWork };

const char* PartName(Part _part) {
  switch (_part) {
    case Part::Step: return "Step";
    case Part::CollectChunks: return "CollectChunks";
    case Part::CalcFlows: return "CalcFlows";
    case Part::ApplyFlows: return "ApplyFlows";
    case Part::UpdateChunks: return "UpdateChunks";
    case Part::HostWork: return "HostWork";
  }
  return "";
}

double Seconds(std::chrono::nanoseconds _time) { return std::chrono::duration<double>(_time).count(); }

/// The part's share of one step that took _wall in all.
double PartSeconds(Part _part, const world::StepReport& _report, double _wall) {
  const world::JobTimes& times = _report.times;
  switch (_part) {
    case Part::Step: return _wall;
    case Part::CollectChunks: return Seconds(times.collectChunks);
    case Part::CalcFlows: return Seconds(times.calcFlows);
    case Part::ApplyFlows: return Seconds(times.applyFlows);
    case Part::UpdateChunks: return Seconds(times.updateChunks);
    case Part::HostWork:
      return _wall - Seconds(times.collectChunks + times.calcFlows + times.applyFlows + times.updateChunks);
  }
  return 0;
}

/// The first step after a load refills every flows map from nothing (a saved world
/// has none), and on several workers the growing maps contend for the allocator; a
/// running game pays that once, so it is timed apart and the window starts after
/// it. Returns its wall time.
double TimedFirstStep(world::World& _loaded, benchmark::State& _state) {
  Clock::time_point start = Clock::now();
  world::StepReport report = _loaded.Step();
  if (!report.Succeeded()) _state.SkipWithError(report.failure->message.c_str());
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int32_t WindowSteps(ScenarioKind _kind) {
  switch (_kind) {
    case ScenarioKind::Flood8:
    case ScenarioKind::Flood16:
    case ScenarioKind::Flood32:
    case ScenarioKind::Flood64: return 8;
    case ScenarioKind::Idle16:
    case ScenarioKind::Idle1024:
    case ScenarioKind::Idle4096: return 32;
    // Loading 4096 chunks takes about 200 of its steps: a longer window weighs it less.
    case ScenarioKind::River64: return 64;
    default: return 16;
  }
}

/// What one measurement sums over its windows.
struct Totals {
  double seconds = 0;
  int64_t steps = 0;
  int64_t voxels = 0;
  int64_t flows = 0;
  int64_t simulatedChunks = 0;
};

/// The value below which _fraction of _values lie (the nearest rank), 0 for none.
double Percentile(std::vector<double> _values, double _fraction) {
  if (_values.empty()) return 0;
  auto rank = static_cast<size_t>(_fraction * static_cast<double>(_values.size() - 1) + 0.5);
  std::nth_element(_values.begin(), _values.begin() + static_cast<std::ptrdiff_t>(rank), _values.end());
  return _values[rank];
}

/// A game notices its worst step, not the mean: the median, p99 and max in ms.
void ReportPercentiles(benchmark::State& _state, const std::vector<double>& _stepSeconds) {
  _state.counters["p50_ms"] = Percentile(_stepSeconds, 0.5) * 1e3;
  _state.counters["p99_ms"] = Percentile(_stepSeconds, 0.99) * 1e3;
  _state.counters["max_ms"] = Percentile(_stepSeconds, 1.0) * 1e3;
}

/// Seconds per step of every measurement so far, by name, for the ratios: the
/// fastest repetition of each, since other work on the machine only ever adds time.
std::map<std::string, double>& Measured() {
  static std::map<std::string, double> measured;
  return measured;
}

/// The chunks loaded in the world of every measurement so far, by name.
std::map<std::string, int64_t>& LoadedChunks() {
  static std::map<std::string, int64_t> loaded;
  return loaded;
}

/// Adds "idle_chunk_ns", what each loaded chunk beyond those of the _other run,
/// an idle world too, adds to a step: nothing in a step should visit them.
void AddIdleChunkCost(benchmark::State& _state, const std::string& _name, const std::string& _other, double _perStep) {
  auto other = Measured().find(_other);
  if (other == Measured().end()) return;
  int64_t extra = LoadedChunks()[_name] - LoadedChunks()[_other];
  if (extra > 0) _state.counters["idle_chunk_ns"] = (_perStep - other->second) * 1e9 / static_cast<double>(extra);
}

void RecordMeasured(const std::string& _name, double _perStep) {
  auto [entry, added] = Measured().try_emplace(_name, _perStep);
  if (!added) entry->second = std::min(entry->second, _perStep);
}

/// Adds "_label" = the other run's time per step over this one's, when the other ran.
void AddRatio(benchmark::State& _state, const char* _label, const std::string& _other, double _perStep) {
  auto found = Measured().find(_other);
  if (found != Measured().end()) _state.counters[_label] = found->second / _perStep;
}

void ReportTotals(benchmark::State& _state, const Totals& _totals) {
  _state.counters["voxels/s"] = static_cast<double>(_totals.voxels) / _totals.seconds;
  _state.counters["ns/voxel"] = _totals.seconds * 1e9 / static_cast<double>(_totals.voxels > 0 ? _totals.voxels : 1);
  _state.counters["flows/s"] = static_cast<double>(_totals.flows) / _totals.seconds;
  _state.counters["chunks"] = static_cast<double>(_totals.simulatedChunks) / static_cast<double>(_totals.steps);
}

std::string BuildName(int32_t _build) { return _build == 0 ? "baseline" : "wide"; }

std::string RunName(Part _part, ScenarioKind _kind, int32_t _workers, const std::string& _variant) {
  return std::string(PartName(_part)) + "/" + ScenarioOf(_kind).name + "/workers:" + std::to_string(_workers) + "/" +
         _variant;
}

struct StepRun {
  Part part;
  ScenarioKind kind;
  int32_t workers;
  Implementation implementation;
  int32_t build;

  std::string Variant() const {
    return implementation == Implementation::Straightforward ? "straightforward" : BuildName(build);
  }
  std::string Name() const { return RunName(part, kind, workers, Variant()); }

  void operator()(benchmark::State& _state) const {
    engine::Engine& engine = EngineFor(implementation, build);
    world::WorldOptions options;
    options.workerCount = workers;
    // Stepping an idle world changes nothing, so the one settled here serves every
    // repetition; a loaded one would start from fresh sets and hide what settling
    // left in them.
    std::optional<world::World> idle;
    if (IsIdle(kind)) idle.emplace(WarmedUpWorld(engine, kind, options));
    Totals totals;
    double firstSteps = 0;
    std::vector<double> stepSeconds;
    for (auto _ : _state) {
      std::optional<world::World> loaded;
      if (!idle) {
        loaded.emplace(world::World::Load(engine, Snapshot(engine, kind), options));
        firstSteps += TimedFirstStep(*loaded, _state);
      }
      world::World& measured = idle ? *idle : *loaded;
      LoadedChunks()[Name()] = static_cast<int64_t>(measured.ChunkKeys().size());
      double window = 0;
      for (int32_t step = 0; step < WindowSteps(kind); ++step) {
        Clock::time_point start = Clock::now();
        world::StepReport report = measured.Step();
        double wall = std::chrono::duration<double>(Clock::now() - start).count();
        if (!report.Succeeded()) _state.SkipWithError(report.failure->message.c_str());
        window += PartSeconds(part, report, wall);
        stepSeconds.push_back(wall);
        totals.voxels += report.stats.voxelsProcessed;
        totals.flows += report.stats.flowCount;
        totals.simulatedChunks += report.simulatedChunks;
      }
      totals.seconds += window;
      totals.steps += WindowSteps(kind);
      _state.SetIterationTime(window / WindowSteps(kind));
    }
    ReportTotals(_state, totals);
    _state.counters["loaded_chunks"] = static_cast<double>(LoadedChunks()[Name()]);
    if (part == Part::Step) ReportPercentiles(_state, stepSeconds);
    if (!idle && part == Part::Step)
      _state.counters["first_step_ms"] = firstSteps * 1e3 / static_cast<double>(_state.iterations());
    double perStep = totals.seconds / static_cast<double>(totals.steps);
    RecordMeasured(Name(), perStep);
    if (workers > 1) {
      auto single = Measured().find(RunName(part, kind, 1, Variant()));
      if (single != Measured().end()) {
        _state.counters["speedup"] = single->second / perStep;
        _state.counters["efficiency"] = single->second / perStep / workers;
      }
    }
    if (part != Part::Step) {
      auto step = Measured().find(RunName(Part::Step, kind, workers, Variant()));
      if (step != Measured().end()) _state.counters["of_step"] = perStep / step->second;
    }
    if (implementation == Implementation::Library) {
      if (build == 1) AddRatio(_state, "vs_baseline", RunName(part, kind, workers, "baseline"), perStep);
      AddRatio(_state, "vs_straightforward", RunName(part, kind, workers, "straightforward"), perStep);
      if (part == Part::Step && workers == 1) AddRatio(_state, "vs_dense", RunName(part, kind, 1, "dense"), perStep);
      if (kind == ScenarioKind::Idle1024 || kind == ScenarioKind::Idle4096) {
        std::string idle16 = RunName(part, ScenarioKind::Idle16, workers, Variant());
        AddRatio(_state, "vs_idle16", idle16, perStep);
        AddIdleChunkCost(_state, Name(), idle16, perStep);
      }
    }
  }
};

/// The dense classic pass over the same snapshot and window, on one thread.
struct DenseRun {
  ScenarioKind kind;

  std::string Name() const { return RunName(Part::Step, kind, 1, "dense"); }

  void operator()(benchmark::State& _state) const {
    engine::Engine& engine = EngineFor(Implementation::Library, 1);
    const std::filesystem::path& snapshot = Snapshot(engine, kind);
    Totals totals;
    for (auto _ : _state) {
      oracle::DenseWater dense(world::World::Load(engine, snapshot));
      dense.Step();  // the library's window starts after its first step too
      Clock::time_point start = Clock::now();
      for (int32_t step = 0; step < WindowSteps(kind); ++step) {
        dense.Step();
        totals.voxels += dense.VoxelsProcessed();
      }
      double window = std::chrono::duration<double>(Clock::now() - start).count();
      totals.seconds += window;
      totals.steps += WindowSteps(kind);
      totals.simulatedChunks += dense.ChunkCount() * WindowSteps(kind);
      _state.SetIterationTime(window / WindowSteps(kind));
    }
    ReportTotals(_state, totals);
    RecordMeasured(Name(), totals.seconds / static_cast<double>(totals.steps));
  }
};

/// Every step of a run from its start, timed one by one, for the spikes a game
/// would notice: the first step of a loaded flood (every flows map filled from
/// nothing) and the dam break's first steps from its built world (the wall of
/// water let go), against the median of the steady steps after them. Each step's
/// time is the fastest over the repetitions, since other work only ever adds time.
struct SeriesRun {
  ScenarioKind kind;
  int32_t workers;

  static constexpr int32_t Steps = 50;
  static constexpr int32_t FirstSteadyStep = 10;
  static constexpr int32_t Repetitions = 5;

  std::string Name() const { return RunName(Part::Step, kind, workers, "series"); }

  world::World Start(engine::Engine& _engine, const world::WorldOptions& _options) const {
    if (kind == ScenarioKind::DamBreak) return BuildWorld(_engine, kind, _options);
    return world::World::Load(_engine, Snapshot(_engine, kind), _options);
  }

  void operator()(benchmark::State& _state) const {
    engine::Engine& engine = EngineFor(Implementation::Library, 1);
    world::WorldOptions options;
    options.workerCount = workers;
    std::vector<double> fastest(Steps, 1e9);
    for (auto _ : _state) {
      world::World run = Start(engine, options);
      double total = 0;
      for (int32_t step = 0; step < Steps; ++step) {
        Clock::time_point start = Clock::now();
        world::StepReport report = run.Step();
        double wall = std::chrono::duration<double>(Clock::now() - start).count();
        if (!report.Succeeded()) _state.SkipWithError(report.failure->message.c_str());
        fastest[static_cast<size_t>(step)] = std::min(fastest[static_cast<size_t>(step)], wall);
        total += wall;
      }
      _state.SetIterationTime(total / Steps);
    }
    std::vector<double> steady(fastest.begin() + FirstSteadyStep, fastest.end());
    double median = Percentile(steady, 0.5);
    ReportPercentiles(_state, fastest);
    _state.counters["first_ms"] = fastest.front() * 1e3;
    _state.counters["steady_p50_ms"] = median * 1e3;
    _state.counters["first_vs_steady"] = fastest.front() / median;
    _state.counters["max_vs_steady"] = *std::max_element(fastest.begin(), fastest.end()) / median;
  }
};

/// What the chunks of a world hold after a window of steps, per chunk: the
/// fixed block, the materialised sections, the flows maps and the two buffers.
struct MemoryRun {
  ScenarioKind kind;

  std::string Name() const { return "Memory/" + ScenarioOf(kind).name; }

  void operator()(benchmark::State& _state) const {
    engine::Engine& engine = EngineFor(Implementation::Library, 1);
    world::World measured = world::World::Load(engine, Snapshot(engine, kind));
    for (int32_t step = 0; step < WindowSteps(kind); ++step) measured.Step();
    double fixed = 0, massSections = 0, stateSections = 0, flows = 0, buffers = 0;
    std::vector<ChunkKey> keys = measured.ChunkKeys();
    for (ChunkKey key : keys) {
      const WaterDataHandle& chunk = measured.Handle(key);
      fixed += chunk.activeVoxelsCapacity / 8.0 + SectionsPerChunk * (8 + 4 + 8 + 1) + VoxelsPerLayer * 3;
      for (int32_t section = 0; section < SectionsPerChunk; ++section) {
        massSections += chunk.massSections[section] != nullptr;
        stateSections += chunk.stateSections[section] != nullptr;
      }
      flows += static_cast<double>(sizeof(EngineHashMapHeader) +
                                   EngineHashMapView<int32_t, int32_t>::BlockBytes(chunk.flows.header->entryCapacity));
      buffers += chunk.incomingFlows.capacity * 8.0 + chunk.pendingWakes.capacity * 4.0;
    }
    for (auto _ : _state) benchmark::DoNotOptimize(keys.data());
    double chunks = static_cast<double>(keys.size());
    _state.counters["mass_sections/chunk"] = massSections / chunks;
    _state.counters["state_sections/chunk"] = stateSections / chunks;
    _state.counters["bytes/chunk"] =
        (fixed + massSections * VoxelsPerSection * 4 + stateSections * VoxelsPerSection + flows + buffers) / chunks;
    _state.counters["fixed_bytes/chunk"] = fixed / chunks;
    _state.counters["flows_bytes/chunk"] = flows / chunks;
    _state.counters["buffer_bytes/chunk"] = buffers / chunks;
  }
};

template <class Run>
benchmark::internal::Benchmark* Register(const Run& _run) {
  return benchmark::RegisterBenchmark(_run.Name().c_str(), _run)->UseManualTime()->Unit(benchmark::kMillisecond);
}

/// Windows of a large world per measurement. The time asked for is per step, so a
/// minimum time would load the world again for every few steps of a short one.
constexpr int32_t LargeWorldWindows = 5;

/// The baselines first, so that the library's runs can print their ratios.
void RegisterAll() {
  for (ScenarioKind kind : {ScenarioKind::Flood16, ScenarioKind::DamSettled}) Register(DenseRun{kind});
  for (int32_t workers : WorkerCounts())
    for (Part part : {Part::Step, Part::CalcFlows, Part::ApplyFlows})
      Register(StepRun{part, ScenarioKind::Flood16, workers, Implementation::Straightforward, 1});
  for (ScenarioKind kind : {ScenarioKind::Flood16, ScenarioKind::DamBreak})
    for (int32_t build : {0, 1})
      for (int32_t workers : WorkerCounts())
        for (Part part : {Part::Step, Part::CalcFlows, Part::ApplyFlows, Part::HostWork})
          Register(StepRun{part, kind, workers, Implementation::Library, build});
  for (ScenarioKind kind : {ScenarioKind::Flood16, ScenarioKind::DamBreak})
    for (int32_t build : {0, 1})
      for (Part part : {Part::CollectChunks, Part::UpdateChunks})
        Register(StepRun{part, kind, AllWorkers(), Implementation::Library, build});
  for (int32_t build : {0, 1})
    for (int32_t workers : {1, AllWorkers()})
      for (Part part : {Part::CalcFlows, Part::ApplyFlows})
        Register(StepRun{part, ScenarioKind::Flood8, workers, Implementation::Library, build});
  for (int32_t build : {0, 1}) Register(StepRun{Part::Step, ScenarioKind::DamSettled, 1, Implementation::Library, build});
  for (ScenarioKind kind : {ScenarioKind::Flood16, ScenarioKind::DamBreak})
    for (int32_t workers : WorkerCounts())
      benchmark::RegisterBenchmark(SeriesRun{kind, workers}.Name().c_str(), SeriesRun{kind, workers})
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->Iterations(SeriesRun::Repetitions);
  for (ScenarioKind kind : {ScenarioKind::Idle16, ScenarioKind::Idle1024, ScenarioKind::Idle4096})
    for (int32_t build : {0, 1}) Register(StepRun{Part::Step, kind, AllWorkers(), Implementation::Library, build});
  // The large worlds, wide build only: each costs seconds to build and to load.
  for (ScenarioKind kind : {ScenarioKind::Flood32, ScenarioKind::Flood64, ScenarioKind::River64})
    for (int32_t workers : WorkerCounts())
      for (Part part : {Part::Step, Part::CalcFlows, Part::ApplyFlows, Part::HostWork})
        Register(StepRun{part, kind, workers, Implementation::Library, 1})->Iterations(LargeWorldWindows);
  for (ScenarioKind kind : {ScenarioKind::Flood16, ScenarioKind::DamBreak, ScenarioKind::Idle1024,
                            ScenarioKind::Flood32, ScenarioKind::Flood64, ScenarioKind::River64, ScenarioKind::Idle4096})
    benchmark::RegisterBenchmark(MemoryRun{kind}.Name().c_str(), MemoryRun{kind})->Iterations(1);
}

}  // namespace
}  // namespace voxelwater::bench

namespace voxelwater::bench {
void RegisterScanBenchmarks();
void RegisterBandwidthBenchmarks();
void RegisterJobLaunchBenchmarks();
}

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  voxelwater::bench::RegisterScanBenchmarks();
  voxelwater::bench::RegisterBandwidthBenchmarks();
  voxelwater::bench::RegisterJobLaunchBenchmarks();
  voxelwater::bench::RegisterAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
