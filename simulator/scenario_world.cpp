#include "simulator/scenario_world.h"

#include <algorithm>

#include "simulator/terrain.h"
#include "water/voxel_index.h"
#include "water/water_voxel_state.h"

namespace voxelwater::simulator {

namespace {

using world::WorldPosition;

template <typename Visit>
void ForEachVoxel(const VoxelBox& _box, Visit _visit) {
  for (int32_t y = _box.minY; y <= _box.maxY; ++y)
    for (int32_t z = _box.minZ; z <= _box.maxZ; ++z)
      for (int32_t x = _box.minX; x <= _box.maxX; ++x) _visit(WorldPosition{x, y, z});
}

void AddChunks(const Scenario& _scenario, world::World& _world) {
  for (int32_t x = 0; x < _scenario.chunksX; ++x)
    for (int32_t z = 0; z < _scenario.chunksZ; ++z) _world.AddChunk({x, z});
}

/// Whole sections below a chunk's lowest column are filled at once; the rest of
/// each column voxel by voxel.
void PlaceTerrain(const Scenario& _scenario, world::World& _world) {
  TerrainHeights heights(_scenario);
  for (ChunkKey key : _world.ChunkKeys()) {
    int32_t lowest = WorldTop + 1;
    for (int32_t z = 0; z < ChunkSize; ++z)
      for (int32_t x = 0; x < ChunkSize; ++x) lowest = std::min(lowest, heights.At(key.x * 16 + x, key.z * 16 + z));
    int32_t filledSections = lowest / 4;
    for (int32_t section = 0; section < filledSections; ++section) _world.FillSectionState(key, section, Solid);
    for (int32_t z = key.z * 16; z < key.z * 16 + ChunkSize; ++z)
      for (int32_t x = key.x * 16; x < key.x * 16 + ChunkSize; ++x)
        for (int32_t y = filledSections * 4; y < heights.At(x, z); ++y) _world.SetState({x, y, z}, Solid);
  }
}

void PlaceGroundWater(const GroundWaterRegion& _region, world::World& _world) {
  for (int32_t z = _region.columns.minZ; z <= _region.columns.maxZ; ++z)
    for (int32_t x = _region.columns.minX; x <= _region.columns.maxX; ++x) {
      _world.SetGroundWater(x, z, _region.bottom, _region.top);
      // Water-bearing ground is open and full; the step keeps it full.
      for (int32_t y = _region.bottom; y <= _region.top; ++y) {
        _world.SetState({x, y, z}, 0);
        _world.SetMass({x, y, z}, FullMass);
        _world.RecordChange({x, y, z});
      }
    }
}

void PlaceWater(const WaterBox& _water, world::World& _world) {
  ForEachVoxel(_water.box, [&](WorldPosition _at) {
    if (IsSolid(_world.State(_at)) || _world.IsInGroundWaterLayer(_at)) return;
    _world.SetMass(_at, _water.mass);
    _world.RecordChange(_at);
  });
}

}  // namespace

void BuildWorld(const Scenario& _scenario, world::World& _world) {
  AddChunks(_scenario, _world);
  PlaceTerrain(_scenario, _world);
  for (const VoxelBox& solid : _scenario.solids)
    ForEachVoxel(solid, [&](WorldPosition _at) { _world.SetState(_at, Solid); });
  for (const ClosedFaces& faces : _scenario.closedFaces)
    ForEachVoxel(faces.box, [&](WorldPosition _at) {
      _world.SetState(_at, static_cast<WaterVoxelState>(_world.State(_at) | faces.faces));
    });
  for (const GroundWaterRegion& region : _scenario.groundWater) PlaceGroundWater(region, _world);
  for (const WaterBox& water : _scenario.water) PlaceWater(water, _world);
}

int32_t DefaultRainHeight(const Scenario& _scenario) {
  return std::min(WorldTop, TerrainHeights(_scenario).Highest() + 12);
}

RainMaker::RainMaker(const Rain& _rain, int32_t _defaultHeight)
    : rain(_rain), height(_rain.height.value_or(_defaultHeight)), random(_rain.seed) {}

int32_t RainMaker::Pick(int32_t _low, int32_t _high) {
  // Plain modulo: std::uniform_int_distribution differs between standard libraries.
  return _low + static_cast<int32_t>(random() % static_cast<uint32_t>(_high - _low + 1));
}

int64_t RainMaker::Drop(world::World& _world) {
  int64_t added = 0;
  for (int32_t drop = 0; drop < rain.dropsPerStep; ++drop) {
    WorldPosition at{Pick(rain.columns.minX, rain.columns.maxX), height, Pick(rain.columns.minZ, rain.columns.maxZ)};
    if (IsSolid(_world.State(at)) || _world.IsInGroundWaterLayer(at)) continue;
    int32_t before = _world.Mass(at);
    int32_t after = std::min(MaxCompressedMass, before + rain.dropMass);
    _world.SetMass(at, after);
    _world.RecordChange(at);
    added += after - before;
  }
  return added;
}

}  // namespace voxelwater::simulator
