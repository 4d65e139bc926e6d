/*
 * Turns a terrain description, or a ready grid of heights, into one height per world column, and
 * writes those heights into a world's chunks as solid voxels. A TerrainHeights is filled once, by
 * computing each column from the terrain's kind or by checking the heights it is given.
 * PlaceTerrain then goes over the chunks the columns touch twice: the first pass plans each chunk
 * and asks for the sections it will need, the second writes the voxels. Nothing is written until
 * the last plan is made.
 */
#include "world/terrain.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "water/water_voxel_state.h"
#include "world/edit_room.h"

namespace voxelwater::world {

namespace {

int32_t StepsHeight(const Terrain& _terrain, int32_t _x, int32_t _z) {
  // Integer division makes the terraces: with height 40, stepLength 8 and stepHeight 3, column 17
  // lies on terrace 17 / 8 = 2 and gets 40 - 6 = 34. Far terraces stop at 0 instead of going
  // negative.
  int32_t along = _terrain.stepAxis == Axis::X ? _x : _z;
  return std::max(0, _terrain.height - (along / _terrain.stepLength) * _terrain.stepHeight);
}

/// A repeatable value in [0, 1] for a lattice point.
double LatticeValue(uint32_t _seed, int32_t _x, int32_t _z) {
  // Unsigned arithmetic wraps by definition, so the same seed and point give the same value on
  // every platform.
  uint32_t hash =
      _seed * 0x9E3779B9u ^ static_cast<uint32_t>(_x) * 0x85EBCA6Bu ^ static_cast<uint32_t>(_z) * 0xC2B2AE35u;
  hash ^= hash >> 16;
  hash *= 0x7FEB352Du;
  hash ^= hash >> 15;
  hash *= 0x846CA68Bu;
  hash ^= hash >> 16;
  return static_cast<double>(hash) / static_cast<double>(UINT32_MAX);
}

// The slope is 0 at both ends, so neighbouring cells meet without a crease; 0.25 becomes 0.15625.
double SmoothStep(double _t) { return _t * _t * (3.0 - 2.0 * _t); }

/// Value noise: lattice values _spacing columns apart, blended smoothly between.
double ValueNoise(uint32_t _seed, int32_t _x, int32_t _z, int32_t _spacing) {
  // With _spacing 16, _x = 20 lies in cell 1 at fraction 4 / 16. Division truncates toward zero,
  // so this holds for columns from 0 up, which is what the constructor passes.
  int32_t cellX = _x / _spacing, cellZ = _z / _spacing;
  double fx = SmoothStep(static_cast<double>(_x % _spacing) / _spacing);
  double fz = SmoothStep(static_cast<double>(_z % _spacing) / _spacing);
  double near = std::lerp(LatticeValue(_seed, cellX, cellZ), LatticeValue(_seed, cellX + 1, cellZ), fx);
  double far = std::lerp(LatticeValue(_seed, cellX, cellZ + 1), LatticeValue(_seed, cellX + 1, cellZ + 1), fx);
  return std::lerp(near, far, fz);
}

// The two weights sum to 1, which keeps the result within height..height + amplitude. The finer
// octave takes the next seed so that it does not repeat the hills' lattice, and its spacing is
// kept at 1 or more because ValueNoise divides by it.
int32_t NoiseHeight(const Terrain& _terrain, int32_t _x, int32_t _z) {
  // Broad hills with a finer octave on top.
  double hills = 0.75 * ValueNoise(_terrain.seed, _x, _z, _terrain.featureSize) +
                 0.25 * ValueNoise(_terrain.seed + 1, _x, _z, std::max(1, _terrain.featureSize / 3));
  return _terrain.height + static_cast<int32_t>(std::lround(hills * _terrain.amplitude));
}

int32_t HeightmapHeight(const Terrain& _terrain, int32_t _sizeX, int32_t _sizeZ, int32_t _x, int32_t _z) {
  const GrayImage& image = _terrain.heightmap;
  // Picks a pixel without blending: an image 4 wide over 64 columns gives column 17 pixel 68 / 64
  // = 1, and column 63 pixel 3, the last one.
  int32_t column = _x * image.width / _sizeX;
  int32_t row = _z * image.height / _sizeZ;
  int32_t gray = image.pixels[static_cast<size_t>(row * image.width + column)];
  // Adding 127 rounds to the nearest step: gray 128 with amplitude 10 gives 1407 / 255 = 5, and
  // gray 255 gives exactly 10.
  return _terrain.height + (gray * _terrain.amplitude + 127) / 255;
}

int32_t HeightAt(const Terrain& _terrain, int32_t _sizeX, int32_t _sizeZ, int32_t _x, int32_t _z) {
  switch (_terrain.kind) {
    case TerrainKind::Flat:
      return _terrain.height;
    case TerrainKind::Steps:
      return StepsHeight(_terrain, _x, _z);
    case TerrainKind::Noise:
      return NoiseHeight(_terrain, _x, _z);
    case TerrainKind::Heightmap:
      return HeightmapHeight(_terrain, _sizeX, _sizeZ, _x, _z);
  }
  return _terrain.height;
}

}  // namespace

TerrainHeights::TerrainHeights(const Terrain& _terrain, int32_t _sizeX, int32_t _sizeZ) : sizeX_(_sizeX), sizeZ_(_sizeZ) {
  heights_.reserve(static_cast<size_t>(_sizeX) * static_cast<size_t>(_sizeZ));
  // z outside and x inside is the row order At indexes by; swapping the loops would transpose the
  // ground.
  for (int32_t z = 0; z < _sizeZ; ++z)
    for (int32_t x = 0; x < _sizeX; ++x) heights_.push_back(HeightAt(_terrain, _sizeX, _sizeZ, x, z));
}

TerrainHeights::TerrainHeights(int32_t _originX, int32_t _originZ, int32_t _sizeX, int32_t _sizeZ,
                               std::vector<int32_t> _heights)
    : originX_(_originX), originZ_(_originZ), sizeX_(_sizeX), sizeZ_(_sizeZ), heights_(std::move(_heights)) {
  // Comes before the count check, where a negative size cast to size_t would become a huge number.
  if (_sizeX < 1 || _sizeZ < 1)
    throw std::invalid_argument("terrain of " + std::to_string(_sizeX) + " by " + std::to_string(_sizeZ) +
                                " columns: both sizes must be at least 1");
  if (heights_.size() != static_cast<size_t>(_sizeX) * static_cast<size_t>(_sizeZ))
    throw std::invalid_argument("terrain of " + std::to_string(_sizeX) + " by " + std::to_string(_sizeZ) +
                                " columns given " + std::to_string(heights_.size()) + " heights");
  // 256 is allowed because a height is exclusive: it fills the column up to y 255.
  for (size_t i = 0; i < heights_.size(); ++i)
    if (heights_[i] < 0 || heights_[i] > ChunkHeight)
      throw std::invalid_argument("terrain height " + std::to_string(i) + " is " + std::to_string(heights_[i]) +
                                  "; heights lie within 0..256");
}

int32_t TerrainHeights::Highest() const { return *std::max_element(heights_.begin(), heights_.end()); }

namespace {

/// What the terrain writes in one chunk: whole sections below its lowest column when
/// it covers the chunk entirely, each column voxel by voxel above them.
struct ChunkTerrain {
  ChunkKey key;
  // World columns, both ends included, clipped to the terrain's rectangle.
  int32_t firstX, lastX, firstZ, lastZ;
  int32_t filledSections;
  int32_t highest;
};

ChunkTerrain PlanChunkTerrain(const TerrainHeights& _heights, ChunkKey _key) {
  ColumnRect area = _heights.Columns();
  ChunkTerrain plan{_key,
                    std::max(area.minX, _key.x * ChunkSize),
                    std::min(area.maxX, _key.x * ChunkSize + 15),
                    std::max(area.minZ, _key.z * ChunkSize),
                    std::min(area.maxZ, _key.z * ChunkSize + 15),
                    0,
                    0};
  // A rectangle starting at x = 5 leaves chunk 0 with columns 5..15, a span of 10 and not 15.
  // Filling whole sections there would also turn columns outside the rectangle solid.
  bool covered = plan.lastX - plan.firstX == ChunkSize - 1 && plan.lastZ - plan.firstZ == ChunkSize - 1;
  int32_t lowest = ChunkHeight;
  for (int32_t z = plan.firstZ; z <= plan.lastZ; ++z)
    for (int32_t x = plan.firstX; x <= plan.lastX; ++x) {
      lowest = std::min(lowest, _heights.At(x, z));
      plan.highest = std::max(plan.highest, _heights.At(x, z));
    }
  // Rounds down: a lowest column of 10 gives 2 whole sections, y 0..7, and the voxels from y 8 are
  // set one by one.
  plan.filledSections = covered ? lowest / 4 : 0;
  return plan;
}

void PlaceChunkTerrain(World& _world, const TerrainHeights& _heights, const ChunkTerrain& _plan) {
  for (int32_t section = 0; section < _plan.filledSections; ++section)
    _world.FillSectionState(_plan.key, section, Solid);
  for (int32_t z = _plan.firstZ; z <= _plan.lastZ; ++z)
    for (int32_t x = _plan.firstX; x <= _plan.lastX; ++x)
      for (int32_t y = _plan.filledSections * 4; y < _heights.At(x, z); ++y) _world.SetState({x, y, z}, Solid);
}

}  // namespace

void PlaceTerrain(World& _world, const TerrainHeights& _heights) {
  ColumnRect area = _heights.Columns();
  CheckColumnsInWorld(_world, area);
  ChunkKey first = ChunkOfColumn(area.minX, area.minZ), last = ChunkOfColumn(area.maxX, area.maxZ);
  std::vector<ChunkTerrain> plans;
  EditRoom room(_world);
  for (int32_t x = first.x; x <= last.x; ++x)
    for (int32_t z = first.z; z <= last.z; ++z) {
      plans.push_back(PlanChunkTerrain(_heights, {x, z}));
      const ChunkTerrain& plan = plans.back();
      // Ground that ends exactly at the filled sections sets no single voxels and needs no room.
      // Otherwise the range runs to the section of the topmost solid voxel: highest 10 over 1
      // filled section asks for sections 1..2.
      if (plan.highest > plan.filledSections * 4)
        room.Sections(plan.key, plan.filledSections, SectionOf(VoxelIndex(0, plan.highest - 1, 0)), StatesLayer);
    }
  for (const ChunkTerrain& plan : plans) PlaceChunkTerrain(_world, _heights, plan);
  room.Keep();
}

}  // namespace voxelwater::world
