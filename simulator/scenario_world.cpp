/*
 * Builds the world a scenario describes and then rains on it. BuildWorld runs once on an empty
 * world; RainMaker then adds water at each call of Drop. The ground heights are computed from the
 * scenario on demand, both to place the terrain and to find a default rain height.
 */
#include "simulator/scenario_world.h"

#include <algorithm>
#include <sstream>

#include "simulator/user_error.h"
#include "water/voxel_index.h"
#include "water/water_voxel_state.h"

namespace voxelwater::simulator {

// The order matters: chunks must exist before anything is placed in them, and water comes last so
// that the terrain and solids it must leave dry are already there.
void BuildWorld(const Scenario& _scenario, world::World& _world) {
  for (int32_t x = 0; x < _scenario.chunksX; ++x)
    for (int32_t z = 0; z < _scenario.chunksZ; ++z) _world.AddChunk({x, z});
  world::PlaceTerrain(_world, ScenarioHeights(_scenario));
  for (const VoxelBox& solid : _scenario.solids) world::FillSolid(_world, solid);
  for (const ClosedFaces& faces : _scenario.closedFaces) world::CloseFaces(_world, faces.box, faces.faces);
  for (const GroundWaterRegion& region : _scenario.groundWater)
    world::PlaceGroundWater(_world, region.columns, region.bottom, region.top);
  for (const WaterBox& water : _scenario.water) world::PourWater(_world, water.box, water.mass);
}

world::TerrainHeights ScenarioHeights(const Scenario& _scenario) {
  return world::TerrainHeights(_scenario.terrain, _scenario.SizeX(), _scenario.SizeZ());
}

int32_t DefaultRainHeight(const Scenario& _scenario) {
  // Ground reaching 40 gives rain at 52; ground reaching 250 is capped at 255, the top of the
  // world.
  return std::min(WorldTop, ScenarioHeights(_scenario).Highest() + 12);
}

RainMaker::RainMaker(const Rain& _rain, int32_t _defaultHeight)
    : rain(_rain), height(_rain.height.value_or(_defaultHeight)), random(_rain.seed) {
  // Written back so that Settings() reports the height in use even when the scenario gave none.
  rain.height = height;
}

std::string RainMaker::GeneratorState() const {
  // The standard fixes this text for its engines, so it reads back the same anywhere.
  std::ostringstream text;
  text << random;
  return text.str();
}

void RainMaker::ResumeGenerator(const std::string& _state) {
  std::istringstream text(_state);
  // Read into a separate generator, so unreadable text leaves the current one untouched.
  std::mt19937 resumed;
  text >> resumed;
  if (!text) throw UserError("the rain's saved generator state cannot be read");
  random = resumed;
}

// Both ends are included: for 0 to 15 the span is 16, so a draw of 35 gives 3. Takes exactly one
// draw.
int32_t RainMaker::Pick(int32_t _low, int32_t _high) {
  // Plain modulo: std::uniform_int_distribution differs between standard libraries.
  return _low + static_cast<int32_t>(random() % static_cast<uint32_t>(_high - _low + 1));
}

int64_t RainMaker::Drop(world::World& _world) {
  int64_t added = 0;
  for (int32_t drop = 0; drop < rain.dropsPerStep; ++drop) {
    // Braces evaluate left to right, so x is drawn before z. Both draws happen before the test
    // below, so a skipped drop uses up as many numbers as one that falls.
    world::WorldPosition at{Pick(rain.columns.minX, rain.columns.maxX), height, Pick(rain.columns.minZ, rain.columns.maxZ)};
    if (IsSolid(_world.State(at)) || _world.IsInGroundWaterLayer(at)) continue;
    int32_t before = _world.Mass(at);
    int32_t after = std::min(MaxCompressedMass, before + rain.dropMass);
    _world.SetMass(at, after);
    _world.RecordChange(at);
    // Counts what the voxel really gained: a drop into a voxel already at MaxCompressedMass adds
    // 0. Drops that hit the same voxel in one step build on each other.
    added += after - before;
  }
  return added;
}

}  // namespace voxelwater::simulator
