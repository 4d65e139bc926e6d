// Scenario: the plain, validated description of a world to simulate, as read
// from a scenario file. Nothing here knows about the engine or the world store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "world/terrain.h"
#include "world/world_edits.h"

namespace voxelwater::simulator {

/// World voxel coordinates of the highest point a scenario can address.
inline constexpr int32_t WorldTop = 255;

// The shapes and the ground are the world's own, so that the simulator, the C API
// and the viewer edit worlds through one implementation.
using world::Axis;
using world::ColumnRect;
using world::GrayImage;
using world::Terrain;
using world::TerrainKind;
using world::VoxelBox;

struct WaterBox {
  VoxelBox box;
  int32_t mass;  ///< per voxel; solid voxels inside the box stay dry
};

struct ClosedFaces {
  VoxelBox box;
  uint8_t faces;  ///< WaterVoxelState bits added to every voxel of the box
};

/// A band of water-bearing ground: its voxels are open, full, and refilled.
struct GroundWaterRegion {
  ColumnRect columns;
  int32_t bottom, top;  ///< inclusive y range
};

struct Rain {
  int32_t dropsPerStep = 0;
  int32_t dropMass = 0;
  std::optional<int32_t> height;  ///< the y at which drops appear; unset: just above the highest ground
  ColumnRect columns;
  uint32_t seed = 0;
};

/// The vertical plane the cross-section picture shows.
struct SectionPlane {
  Axis along = Axis::X;  ///< the picture's horizontal axis
  int32_t at = 0;        ///< the fixed world coordinate of the other horizontal axis
};

struct Scenario {
  std::string name;
  std::string description;
  int32_t chunksX = 1;
  int32_t chunksZ = 1;
  int32_t steps = 100;
  Terrain terrain;
  std::vector<VoxelBox> solids;
  std::vector<ClosedFaces> closedFaces;
  std::vector<GroundWaterRegion> groundWater;
  std::vector<WaterBox> water;
  std::optional<Rain> rain;
  std::optional<SectionPlane> section;  ///< unset: through the middle of the world

  int32_t SizeX() const { return chunksX * 16; }
  int32_t SizeZ() const { return chunksZ * 16; }
};

}  // namespace voxelwater::simulator
