// Scenario: the plain, validated description of a world to simulate, as read
// from a scenario file. Nothing here knows about the engine or the world store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace voxelwater::simulator {

/// World voxel coordinates of the highest point a scenario can address.
inline constexpr int32_t WorldTop = 255;

/// An axis-aligned box of world voxels; both corners are included.
struct VoxelBox {
  int32_t minX, minY, minZ;
  int32_t maxX, maxY, maxZ;
};

/// A rectangle of world columns; both corners are included.
struct ColumnRect {
  int32_t minX, minZ;
  int32_t maxX, maxZ;
};

enum class TerrainKind { Flat, Steps, Noise, Heightmap };
enum class Axis { X, Z };

/// A grayscale image, one byte per pixel, row by row.
struct GrayImage {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> pixels;
};

/// The ground: every column is solid from y = 0 up to (not including) its height.
struct Terrain {
  TerrainKind kind = TerrainKind::Flat;
  int32_t height = 0;       ///< flat height; the first step; the lowest point of noise and heightmap
  int32_t amplitude = 0;    ///< noise and heightmap: the highest point is height + amplitude
  int32_t stepHeight = 0;   ///< steps: drop from one terrace to the next
  int32_t stepLength = 0;   ///< steps: columns per terrace
  Axis stepAxis = Axis::X;  ///< steps: the terraces descend along this axis
  int32_t featureSize = 0;  ///< noise: columns between hills
  uint32_t seed = 0;        ///< noise
  GrayImage heightmap;      ///< heightmap: stretched over the whole world, black = height
};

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
