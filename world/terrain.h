// The ground of a world: kinds of terrain, the height of every column they give,
// and laying that ground into a world's chunks as solid voxels.
#pragma once

#include <cstdint>
#include <vector>

#include "world/world.h"
#include "world/world_edits.h"

namespace voxelwater::world {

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
  GrayImage heightmap;      ///< heightmap: stretched over the whole area, black = height
};

/// One height (0..256) per column of a rectangle of world columns. A column is
/// solid from y = 0 up to, not including, its height.
class TerrainHeights {
 public:
  /// The heights _terrain gives columns 0.._sizeX-1 by 0.._sizeZ-1 (both at least 1).
  TerrainHeights(const Terrain& _terrain, int32_t _sizeX, int32_t _sizeZ);
  /// Given heights of the _sizeX by _sizeZ columns from (_originX, _originZ), row by
  /// row along x; std::invalid_argument when their count or a height is wrong.
  TerrainHeights(int32_t _originX, int32_t _originZ, int32_t _sizeX, int32_t _sizeZ, std::vector<int32_t> _heights);
  /// The height of world column (_x, _z), which must lie in Columns().
  int32_t At(int32_t _x, int32_t _z) const {
    return heights_[static_cast<size_t>((_z - originZ_) * sizeX_ + (_x - originX_))];
  }
  ColumnRect Columns() const { return {originX_, originZ_, originX_ + sizeX_ - 1, originZ_ + sizeZ_ - 1}; }
  int32_t Highest() const;

 private:
  int32_t originX_ = 0;
  int32_t originZ_ = 0;
  int32_t sizeX_;
  int32_t sizeZ_;
  std::vector<int32_t> heights_;
};

/// Makes every column of _heights solid up to its height (voxels above are left as
/// they are). std::out_of_range, changing nothing, when a column lies in no chunk.
void PlaceTerrain(World& _world, const TerrainHeights& _heights);

}  // namespace voxelwater::world
