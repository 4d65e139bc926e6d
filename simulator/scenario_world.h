// Turns a Scenario into a World, and makes its rain. Every voxel given water and
// every ground-water voxel is recorded as changed, so the first step wakes it.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "simulator/scenario.h"
#include "world/world.h"

namespace voxelwater::simulator {

/// Fills an empty world: chunks, terrain, solids, closed faces, ground water, water.
void BuildWorld(const Scenario& _scenario, world::World& _world);

/// Drops of rain, the same on every run of a scenario.
class RainMaker {
 public:
  /// _defaultHeight: the height of drops when the rain names none.
  RainMaker(const Rain& _rain, int32_t _defaultHeight);
  /// Adds this step's drops and records them as changes; returns the mass added.
  /// A drop over a solid or ground-water voxel is not made.
  int64_t Drop(world::World& _world);
  /// The rain as it falls: its height resolved.
  const Rain& Settings() const { return rain; }
  /// The random generator's state as text, to go on from later.
  std::string GeneratorState() const;
  /// Goes on from a state GeneratorState() gave; UserError for text that is not one.
  void ResumeGenerator(const std::string& _state);

 private:
  int32_t Pick(int32_t _low, int32_t _high);

  Rain rain;
  int32_t height;
  std::mt19937 random;
};

/// The ground the scenario's terrain gives its world's columns.
world::TerrainHeights ScenarioHeights(const Scenario& _scenario);

/// The height rain falls from when the scenario names none: a little above the ground.
int32_t DefaultRainHeight(const Scenario& _scenario);

}  // namespace voxelwater::simulator
