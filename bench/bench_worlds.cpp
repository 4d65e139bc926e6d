/*
 * Turns a ScenarioKind into a world and, on request, into a file to load it from. BuildWorld picks
 * a simulator scenario or one of the small basins, WarmedUpWorld runs it for the steps listed in
 * ScenarioOf, and Snapshot saves the result and remembers its path. The basins are made in a fixed
 * order: chunks first, since the floor is laid over the chunks present, then solids, then water,
 * which skips solid voxels.
 */
#include "bench/bench_worlds.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include <unistd.h>

#include "simulator/scenario_catalog.h"
#include "simulator/scenario_world.h"

namespace voxelwater::bench {
namespace {

using world::World;
using world::WorldPosition;

// Both corners belong to the box, as the loops run up to and including max.
struct Box {
  WorldPosition min;
  WorldPosition max;
};

void AddChunks(World& _world, int32_t _chunksX, int32_t _chunksZ) {
  for (int32_t x = 0; x < _chunksX; ++x)
    for (int32_t z = 0; z < _chunksZ; ++z) _world.AddChunk({x, z});
}

/// Solid from y = 0 up to, not including, _height (a multiple of 4) everywhere.
void LayFloor(World& _world, int32_t _height) {
  for (ChunkKey key : _world.ChunkKeys())
    for (int32_t section = 0; section < _height / 4; ++section) _world.FillSectionState(key, section, Solid);
}

void FillSolid(World& _world, Box _box) {
  for (int32_t x = _box.min.x; x <= _box.max.x; ++x)
    for (int32_t y = _box.min.y; y <= _box.max.y; ++y)
      for (int32_t z = _box.min.z; z <= _box.max.z; ++z) _world.SetState({x, y, z}, Solid);
}

/// Full water in every open voxel of the box, each recorded as changed.
void PourWater(World& _world, Box _box) {
  for (int32_t x = _box.min.x; x <= _box.max.x; ++x)
    for (int32_t y = _box.min.y; y <= _box.max.y; ++y)
      for (int32_t z = _box.min.z; z <= _box.max.z; ++z) {
        if (IsSolid(_world.State({x, y, z}))) continue;
        _world.SetMass({x, y, z}, FullMass);
        _world.RecordChange({x, y, z});
      }
}

/// The simulator's flood; over _chunks x _chunks chunks when that is fewer, its
/// lake cut to the world's edge.
void BuildFlood(World& _world, int32_t _chunks) {
  simulator::Scenario flood = simulator::ResolveScenario("flood");
  flood.chunksX = flood.chunksZ = _chunks;
  // maxZ is inclusive, hence the - 1. The chunk counts are set first so that SizeZ() is asked of
  // the resized scenario.
  for (simulator::WaterBox& lake : flood.water) lake.box.maxZ = std::min(lake.box.maxZ, flood.SizeZ() - 1);
  simulator::BuildWorld(flood, _world);
}

/// One layer of full water on a flat floor: it settles in its first steps.
void BuildStillWater(World& _world, int32_t _chunks) {
  AddChunks(_world, _chunks, _chunks);
  LayFloor(_world, 4);
  // The floor fills y = 0 to 3, so y = 4 is the first open layer.
  PourWater(_world, {{0, 4, 0}, {_chunks * ChunkSize - 1, 4, _chunks * ChunkSize - 1}});
}

/// Water on both sides of a chunk border, a rock in its way, an over-full voxel.
void BuildTiny(World& _world) {
  AddChunks(_world, 2, 2);
  LayFloor(_world, 4);
  FillSolid(_world, {{12, 4, 12}, {19, 7, 13}});
  PourWater(_world, {{0, 4, 0}, {9, 15, 20}});
  // Comes after PourWater, which would set the voxel back to FullMass. The voxel lies in the
  // poured box, so its change is already recorded.
  _world.SetMass({3, 4, 3}, 3 * FullMass);
}

}  // namespace

// The returned reference stays valid for the rest of the program. A new kind needs an entry here
// as well as a case in BuildWorld, or at() throws.
const Scenario& ScenarioOf(ScenarioKind _kind) {
  static const std::map<ScenarioKind, Scenario> scenarios = {
      {ScenarioKind::Flood8, {ScenarioKind::Flood8, "flood8", 100}},
      {ScenarioKind::Flood16, {ScenarioKind::Flood16, "flood16", 100}},
      {ScenarioKind::DamBreak, {ScenarioKind::DamBreak, "dam_break", 1}},
      {ScenarioKind::DamSettled, {ScenarioKind::DamSettled, "dam_settled", 400}},
      {ScenarioKind::Idle16, {ScenarioKind::Idle16, "idle16", 8}},
      {ScenarioKind::Idle1024, {ScenarioKind::Idle1024, "idle1024", 8}},
      {ScenarioKind::Tiny, {ScenarioKind::Tiny, "tiny", 1}},
  };
  return scenarios.at(_kind);
}

World BuildWorld(engine::Engine& _engine, ScenarioKind _kind, const world::WorldOptions& _options) {
  World built(_engine, _options);
  switch (_kind) {
    case ScenarioKind::Flood8: BuildFlood(built, 8); break;
    case ScenarioKind::Flood16: BuildFlood(built, 16); break;
    case ScenarioKind::DamBreak:
    // Both kinds start from the same world; only their warm-up differs, 1 step against 400.
    case ScenarioKind::DamSettled: simulator::BuildWorld(simulator::ResolveScenario("dam-break"), built); break;
    case ScenarioKind::Idle16: BuildStillWater(built, 4); break;
    case ScenarioKind::Idle1024: BuildStillWater(built, 32); break;
    case ScenarioKind::Tiny: BuildTiny(built); break;
  }
  return built;
}

bool IsIdle(ScenarioKind _kind) { return _kind == ScenarioKind::Idle16 || _kind == ScenarioKind::Idle1024; }

World WarmedUpWorld(engine::Engine& _engine, ScenarioKind _kind, const world::WorldOptions& _options) {
  const Scenario& scenario = ScenarioOf(_kind);
  World built = BuildWorld(_engine, _kind, _options);
  for (int32_t step = 0; step < scenario.warmUpSteps; ++step)
    if (!built.Step().Succeeded()) throw std::runtime_error(scenario.name + ": a warm-up step failed");
  // An idle measurement is meant to step a world without active chunks, so water still moving
  // after the 8 warm-up steps stops the run instead of skewing its times.
  if (IsIdle(_kind) && !built.ActiveChunks().empty())
    throw std::runtime_error(scenario.name + ": the water did not settle");
  return built;
}

namespace {

/// The snapshot files of this process, removed when it ends.
struct SnapshotFiles {
  std::map<ScenarioKind, std::filesystem::path> paths;
  ~SnapshotFiles() {
    std::error_code ignored;
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    for (const auto& [kind, path] : paths) std::filesystem::remove(path, ignored);
  }
};

}  // namespace

// Paths are kept by kind alone, so whichever engine asks first makes the state that later callers
// load, whatever their build or implementation.
const std::filesystem::path& Snapshot(engine::Engine& _engine, ScenarioKind _kind) {
  static SnapshotFiles files;
  std::map<ScenarioKind, std::filesystem::path>& saved = files.paths;
  auto found = saved.find(_kind);
  if (found != saved.end()) return found->second;
  // The process id keeps benchmark programs running side by side from overwriting each other's
  // files.
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("voxelwater-bench-" + std::to_string(getpid()) + "-" + ScenarioOf(_kind).name + ".world");
  WarmedUpWorld(_engine, _kind).Save(path);
  // Recorded only after Save returns, so a warm-up or save that throws leaves no entry and the
  // next call tries again. Map entries do not move, so earlier references stay valid.
  return saved.emplace(_kind, path).first->second;
}

}  // namespace voxelwater::bench
