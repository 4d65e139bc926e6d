#include "bench/bench_worlds.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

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

/// The simulator's flood over _chunks x _chunks chunks. On fewer chunks than its
/// own its lake is cut to the world's edge; on more, each 16 chunks along x get a
/// lake of their own at their west edge, all along z, so that the work per chunk
/// stays that of the flood rather than of a band along one edge.
void BuildFlood(World& _world, int32_t _chunks) {
  simulator::Scenario flood = simulator::ResolveScenario("flood");
  const int32_t ownChunks = flood.chunksX;
  flood.chunksX = flood.chunksZ = _chunks;
  std::vector<simulator::WaterBox> lakes;
  for (int32_t block = 0; block * ownChunks < _chunks; ++block)
    for (simulator::WaterBox lake : flood.water) {
      lake.box.minX += block * ownChunks * ChunkSize;
      lake.box.maxX += block * ownChunks * ChunkSize;
      lake.box.maxZ = _chunks > ownChunks ? flood.SizeZ() - 1 : std::min(lake.box.maxZ, flood.SizeZ() - 1);
      lakes.push_back(lake);
    }
  flood.water = lakes;
  simulator::BuildWorld(flood, _world);
}

/// A game's usual large world: 64 x 64 chunks of flat ground, a river of 8
/// columns running east down 14 terraces of 64 columns, from a spring at its
/// head to a drain in its bed at its end, through a lake of 8 x 8 chunks that it
/// fills. The river's terraces start with water, so that it runs from the start.
simulator::Scenario RiverAndLake() {
  constexpr int32_t Chunks = 64, Size = Chunks * ChunkSize;
  constexpr int32_t Ground = 8, Bank = 31, RiverZ = 504, RiverWidth = 8, Terrace = 64;
  constexpr int32_t LakeMin = 448, LakeMax = 575, LakeFloor = 11;
  simulator::Scenario river;
  river.name = "river64";
  river.chunksX = river.chunksZ = Chunks;
  river.terrain.kind = world::TerrainKind::Flat;
  river.terrain.height = Ground;
  auto bank = [&](int32_t _minX, int32_t _minZ, int32_t _maxX, int32_t _maxZ) {
    river.solids.push_back({_minX, Ground, _minZ, _maxX, Bank, _maxZ});
  };
  constexpr int32_t RiverEnd = RiverZ + RiverWidth - 1;
  bank(0, 0, Size - 1, LakeMin - 1);
  bank(0, LakeMax + 1, Size - 1, Size - 1);
  for (auto [minZ, maxZ] : {std::pair{LakeMin, RiverZ - 1}, std::pair{RiverEnd + 1, LakeMax}}) {
    bank(0, minZ, LakeMin - 1, maxZ);
    bank(LakeMax + 1, minZ, Size - 1, maxZ);
  }
  river.solids.push_back({LakeMin, Ground, LakeMin, LakeMax, LakeFloor, LakeMax});
  for (int32_t terrace = 0; terrace * Terrace < Size; ++terrace) {
    int32_t minX = terrace * Terrace, maxX = minX + Terrace - 1;
    if (maxX >= LakeMin && minX <= LakeMax) continue;
    int32_t bed = Ground + 15 - terrace;
    river.solids.push_back({minX, Ground, RiverZ, maxX, bed, RiverEnd});
    river.water.push_back({{minX, bed + 1, RiverZ, maxX, bed + 3, RiverEnd}, FullMass});
  }
  river.water.push_back({{LakeMin, LakeFloor + 1, LakeMin, LakeMax, LakeFloor + 2, LakeMax}, FullMass});
  river.groundWater.push_back({{0, RiverZ, 3, RiverEnd}, Ground + 16, Ground + 19});
  river.groundWater.push_back({{Size - 16, RiverZ, Size - 1, RiverEnd}, Ground - 1, Ground});
  return river;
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

const Scenario& ScenarioOf(ScenarioKind _kind) {
  static const std::map<ScenarioKind, Scenario> scenarios = {
      {ScenarioKind::Flood8, {ScenarioKind::Flood8, "flood8", 100}},
      {ScenarioKind::Flood16, {ScenarioKind::Flood16, "flood16", 100}},
      {ScenarioKind::Flood32, {ScenarioKind::Flood32, "flood32", 100}},
      {ScenarioKind::Flood64, {ScenarioKind::Flood64, "flood64", 100}},
      {ScenarioKind::River64, {ScenarioKind::River64, "river64", 400}},
      {ScenarioKind::DamBreak, {ScenarioKind::DamBreak, "dam_break", 1}},
      {ScenarioKind::DamSettled, {ScenarioKind::DamSettled, "dam_settled", 400}},
      {ScenarioKind::Idle16, {ScenarioKind::Idle16, "idle16", 8}},
      {ScenarioKind::Idle1024, {ScenarioKind::Idle1024, "idle1024", 8}},
      {ScenarioKind::Idle4096, {ScenarioKind::Idle4096, "idle4096", 8}},
      {ScenarioKind::Tiny, {ScenarioKind::Tiny, "tiny", 1}},
  };
  return scenarios.at(_kind);
}

World BuildWorld(engine::Engine& _engine, ScenarioKind _kind, const world::WorldOptions& _options) {
  World built(_engine, _options);
  switch (_kind) {
    case ScenarioKind::Flood8: BuildFlood(built, 8); break;
    case ScenarioKind::Flood16: BuildFlood(built, 16); break;
    case ScenarioKind::Flood32: BuildFlood(built, 32); break;
    case ScenarioKind::Flood64: BuildFlood(built, 64); break;
    case ScenarioKind::River64: simulator::BuildWorld(RiverAndLake(), built); break;
    case ScenarioKind::DamBreak:
    case ScenarioKind::DamSettled: simulator::BuildWorld(simulator::ResolveScenario("dam-break"), built); break;
    case ScenarioKind::Idle16: BuildStillWater(built, 4); break;
    case ScenarioKind::Idle1024: BuildStillWater(built, 32); break;
    case ScenarioKind::Idle4096: BuildStillWater(built, 64); break;
    case ScenarioKind::Tiny: BuildTiny(built); break;
  }
  return built;
}

bool IsIdle(ScenarioKind _kind) {
  return _kind == ScenarioKind::Idle16 || _kind == ScenarioKind::Idle1024 || _kind == ScenarioKind::Idle4096;
}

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
