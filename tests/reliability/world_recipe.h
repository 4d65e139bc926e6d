// Small worlds described as plain data, so that a fuzzer's bytes, a property
// test's generator and a fixed case all build the same kind of world: a few chunks
// with borders and missing neighbours, solids and closed faces, sections of one
// mass, ground-water layers, and masses around every threshold of the rules.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "water/chunk_key.h"
#include "water/water_voxel_state.h"
#include "world/world.h"

namespace voxelwater::reliability {

/// Both corners included; clipped to the chunks the recipe holds.
struct VoxelBox {
  world::WorldPosition from;
  world::WorldPosition to;
};

/// Every voxel of the box gets the mass and is recorded as changed.
struct WaterBox {
  VoxelBox box;
  int32_t mass;
};

/// Every voxel of the box gets the state; nothing is recorded.
struct StateBox {
  VoxelBox box;
  WaterVoxelState state;
};

/// A whole section of one mass, left sparse.
struct SectionFill {
  ChunkKey chunk;
  int32_t section;
  int32_t mass;
};

/// A ground-water layer of one column; its voxels are recorded as changed.
struct GroundWaterBand {
  int32_t worldX, worldZ;
  int32_t bottom, top;
};

struct WorldRecipe {
  std::vector<ChunkKey> chunks;
  std::vector<SectionFill> sections;
  std::vector<StateBox> states;
  std::vector<WaterBox> water;
  std::vector<GroundWaterBand> groundWater;
  int32_t steps = 1;

  /// Without ground water no step may change the world's total mass.
  bool ConservesMass() const { return groundWater.empty(); }
};

/// Masses at and beside every threshold of the flow rules, and a few far above.
std::span<const int32_t> ThresholdMasses();

/// The largest mass a recipe gives a voxel: what a step can add to it stays below
/// 2^24, where halving in single precision is exact.
inline constexpr int32_t LargestRecipeMass = (1 << 23) - 1;

/// The chunks a decoded recipe may hold: the 3 x 3 keys around the origin.
inline constexpr int32_t RecipeGridRadius = 1;

/// Any bytes make a recipe: a short input gives a small world, and every field
/// reads 0 once the bytes run out.
WorldRecipe DecodeRecipe(std::span<const uint8_t> _bytes);

/// The recipe as text, one part a line, to reproduce a fault by hand.
std::string DescribeRecipe(const WorldRecipe& _recipe);

/// Builds the recipe into an empty world: chunks, sections, states, water, then
/// ground water. Parts outside the recipe's chunks are left out. Returns the
/// voxels it recorded as changed, in the order it recorded them.
std::vector<world::WorldPosition> BuildWorld(const WorldRecipe& _recipe, world::World& _world);

}  // namespace voxelwater::reliability
