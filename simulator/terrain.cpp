/*
 * Computes the ground height of each world column. The constructor walks the columns once and
 * stores the result of HeightAt, which picks the formula for the terrain's kind; At and Highest
 * then only read the stored values. Each formula depends just on the scenario and the column, so
 * the same scenario gives the same ground.
 */
#include "simulator/terrain.h"

#include <algorithm>
#include <cmath>

namespace voxelwater::simulator {

namespace {

// Ground descends along the step axis and stops at 0. With height 20, length 16 and step 4, column
// 35 is on step 2 and gets 12.
int32_t StepsHeight(const Terrain& _terrain, int32_t _x, int32_t _z) {
  int32_t along = _terrain.stepAxis == Axis::X ? _x : _z;
  return std::max(0, _terrain.height - (along / _terrain.stepLength) * _terrain.stepHeight);
}

/// A repeatable value in [0, 1] for a lattice point.
double LatticeValue(uint32_t _seed, int32_t _x, int32_t _z) {
  uint32_t hash =
      _seed * 0x9E3779B9u ^ static_cast<uint32_t>(_x) * 0x85EBCA6Bu ^ static_cast<uint32_t>(_z) * 0xC2B2AE35u;
  hash ^= hash >> 16;
  hash *= 0x7FEB352Du;
  hash ^= hash >> 15;
  hash *= 0x846CA68Bu;
  hash ^= hash >> 16;
  return static_cast<double>(hash) / static_cast<double>(UINT32_MAX);
}

// Keeps 0, 0.5 and 1 in place but flattens the slope at both ends, so no creases show where cells
// meet.
double SmoothStep(double _t) { return _t * _t * (3.0 - 2.0 * _t); }

/// Value noise: lattice values _spacing columns apart, blended smoothly between.
double ValueNoise(uint32_t _seed, int32_t _x, int32_t _z, int32_t _spacing) {
  // With a spacing of 32, column 40 lies in cell 1, a quarter of the way across; SmoothStep turns
  // 0.25 into about 0.16.
  int32_t cellX = _x / _spacing, cellZ = _z / _spacing;
  double fx = SmoothStep(static_cast<double>(_x % _spacing) / _spacing);
  double fz = SmoothStep(static_cast<double>(_z % _spacing) / _spacing);
  double near = std::lerp(LatticeValue(_seed, cellX, cellZ), LatticeValue(_seed, cellX + 1, cellZ), fx);
  double far = std::lerp(LatticeValue(_seed, cellX, cellZ + 1), LatticeValue(_seed, cellX + 1, cellZ + 1), fx);
  return std::lerp(near, far, fz);
}

int32_t NoiseHeight(const Terrain& _terrain, int32_t _x, int32_t _z) {
  // Broad hills with a finer octave on top.
  double hills = 0.75 * ValueNoise(_terrain.seed, _x, _z, _terrain.featureSize) +
                 0.25 * ValueNoise(_terrain.seed + 1, _x, _z, std::max(1, _terrain.featureSize / 3));
  // The weights add up to 1, so the result stays between height and height + amplitude.
  return _terrain.height + static_cast<int32_t>(std::lround(hills * _terrain.amplitude));
}

int32_t HeightmapHeight(const Terrain& _terrain, const Scenario& _scenario, int32_t _x, int32_t _z) {
  const GrayImage& image = _terrain.heightmap;
  // Scales the image to the world by nearest pixel, rounding down: column 31 of 32 in an image 100
  // wide reads pixel 96. As _x is below SizeX(), the result stays below the width.
  int32_t column = _x * image.width / _scenario.SizeX();
  int32_t row = _z * image.height / _scenario.SizeZ();
  int32_t gray = image.pixels[static_cast<size_t>(row * image.width + column)];
  // Adding 127 rounds to nearest: gray 128 with amplitude 16 gives 2175 / 255 = 8, and gray 255
  // gives the full 16.
  return _terrain.height + (gray * _terrain.amplitude + 127) / 255;
}

int32_t HeightAt(const Scenario& _scenario, int32_t _x, int32_t _z) {
  const Terrain& terrain = _scenario.terrain;
  switch (terrain.kind) {
    case TerrainKind::Flat:
      return terrain.height;
    case TerrainKind::Steps:
      return StepsHeight(terrain, _x, _z);
    case TerrainKind::Noise:
      return NoiseHeight(terrain, _x, _z);
    case TerrainKind::Heightmap:
      return HeightmapHeight(terrain, _scenario, _x, _z);
  }
  return terrain.height;
}

}  // namespace

TerrainHeights::TerrainHeights(const Scenario& _scenario) : sizeX(_scenario.SizeX()) {
  heights.reserve(static_cast<size_t>(sizeX * _scenario.SizeZ()));
  for (int32_t z = 0; z < _scenario.SizeZ(); ++z)
    for (int32_t x = 0; x < sizeX; ++x) heights.push_back(HeightAt(_scenario, x, z));
}

// Needs at least one column, which the minimum of one chunk per axis provides.
int32_t TerrainHeights::Highest() const { return *std::max_element(heights.begin(), heights.end()); }

}  // namespace voxelwater::simulator
