/*
 * Walks the columns of a world once, gathers ground heights, water levels and masses into a
 * WorldMeasure, and turns that into PictureScales. MeasureScales and RunScales share the walk and
 * the ground ramp but differ in the water depth and the section's top: the first takes them from
 * the world as it stands, the second from how far its water and rain could reach. Covering joins
 * two finished scales and reads no world.
 */
#include "simulator/pictures/picture_scales.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "water/voxel_index.h"
#include "water/water_voxel_state.h"

namespace voxelwater::simulator {

namespace {

/// Voxels of room the cross-section keeps below the ground and above the highest thing.
constexpr int32_t SectionMargin = 6;

/// What the scales are measured from, gathered over every column once.
struct WorldMeasure {
  bool anyColumn = false;
  // Minima start high and maxima at 0, so that min and max take over from the first column on;
  // without any column Measure sets lowestGround back to 0.
  int32_t lowestGround = WorldTop + 1;
  int32_t highestGround = 0;
  int32_t waterLevel = 0;  ///< one above the highest wet or ground-water voxel
  double deepestColumn = 0;  ///< free water of a column, in voxels
  int64_t freeMass = 0;
  bool anyGroundWater = false;
  int32_t planeGround = WorldTop;  ///< the lowest open voxel on the section's plane
  int32_t planeHighest = 0;        ///< the highest solid, wet or ground-water voxel on the plane
};

// Ground water is wet whatever its mass; another open voxel needs at least MinMass, so traces do
// not raise the water level.
bool IsWet(const VoxelSample& _voxel) { return _voxel.groundWater || (!IsSolid(_voxel.state) && _voxel.mass >= MinMass); }

void AddColumn(WorldMeasure& _measure, const ColumnSamples& _column, bool _onPlane) {
  int32_t ground = 0;
  int64_t mass = 0;
  // Going down, the first solid voxel met is the highest, so ground is one above it: a highest
  // solid at y 11 gives 12, whatever caves lie below. A column without solids keeps 0.
  for (int32_t y = WorldTop; y >= 0; --y) {
    const VoxelSample& voxel = _column[static_cast<size_t>(y)];
    if (ground == 0 && IsSolid(voxel.state)) ground = y + 1;
    if (IsWet(voxel)) _measure.waterLevel = std::max(_measure.waterLevel, y + 1);
    _measure.anyGroundWater |= voxel.groundWater;
    if (!voxel.groundWater && !IsSolid(voxel.state)) mass += voxel.mass;
  }
  _measure.anyColumn = true;
  _measure.lowestGround = std::min(_measure.lowestGround, ground);
  _measure.highestGround = std::max(_measure.highestGround, ground);
  _measure.deepestColumn = std::max(_measure.deepestColumn, static_cast<double>(mass) / FullMass);
  _measure.freeMass += mass;
  if (!_onPlane) return;
  // On the plane the search goes up from y 0 to the first open voxel, so a cave under the ground
  // still falls inside the section.
  int32_t open = 0;
  while (open <= WorldTop && IsSolid(_column[static_cast<size_t>(open)].state)) ++open;
  _measure.planeGround = std::min(_measure.planeGround, open);
  for (int32_t y = WorldTop; y > _measure.planeHighest; --y)
    if (IsSolid(_column[static_cast<size_t>(y)].state) || IsWet(_column[static_cast<size_t>(y)])) {
      _measure.planeHighest = y;
      break;
    }
}

WorldMeasure Measure(const WorldView& _view, const SectionPlane& _section) {
  WorldMeasure measure;
  ColumnRect bounds = _view.Bounds();
  ColumnSamples column;
  for (int32_t z = bounds.minZ; z <= bounds.maxZ; ++z)
    for (int32_t x = bounds.minX; x <= bounds.maxX; ++x)
      if (_view.ReadColumn(x, z, column))
        AddColumn(measure, column, (_section.along == Axis::X ? z : x) == _section.at);
  if (!measure.anyColumn) measure.lowestGround = 0;
  return measure;
}

/// From a little below the plane's ground to a little above _highest, so the
/// picture spends its pixels where things happen.
void ChooseSectionHeights(PictureScales& _scales, const WorldMeasure& _measure, int32_t _highest) {
  // Rounded down to a multiple of 4: planeGround 21 gives 15, then 12. The + 15 below keeps at
  // least 16 rows in view unless WorldTop cuts them short.
  _scales.sectionBottom = std::max(0, (_measure.planeGround - SectionMargin) / 4 * 4);
  _scales.sectionTop = std::min(WorldTop, std::max(_highest + SectionMargin, _scales.sectionBottom + 15));
}

PictureScales CommonScales(const WorldMeasure& _measure) {
  PictureScales scales;
  scales.lowestGround = _measure.lowestGround;
  scales.highestGround = std::max(_measure.lowestGround, _measure.highestGround);
  return scales;
}

}  // namespace

PictureScales MeasureScales(const WorldView& _view, const SectionPlane& _section) {
  WorldMeasure measure = Measure(_view, _section);
  PictureScales scales = CommonScales(measure);
  scales.deepest = std::max(1.0, std::ceil(measure.deepestColumn));
  ChooseSectionHeights(scales, measure, measure.planeHighest);
  return scales;
}

PictureScales RunScales(const WorldView& _start, const SectionPlane& _section, const std::optional<RainReach>& _rain) {
  WorldMeasure measure = Measure(_start, _section);
  PictureScales scales = CommonScales(measure);
  scales.wholeRun = true;
  int32_t level = std::max(measure.waterLevel, _rain ? _rain->height + 1 : 0);
  double byLevel = level - measure.lowestGround;
  double byMass = measure.anyGroundWater ? std::numeric_limits<double>::infinity()
                                         : static_cast<double>(measure.freeMass + (_rain ? _rain->totalMass : 0)) /
                                               FullMass;
  // Two bounds limit the depth: level above the lowest ground, and all free water and rain in one
  // column, which ground water lifts. Level 40 over ground 10 gives 30, but water for only 12 full
  // voxels makes it 12. deepestColumn keeps the depth already there in range.
  scales.deepest = std::max(1.0, std::ceil(std::max(measure.deepestColumn, std::min(byLevel, byMass))));
  ChooseSectionHeights(scales, measure, std::max(measure.planeHighest, level - 1));
  return scales;
}

PictureScales Covering(const PictureScales& _a, const PictureScales& _b) {
  // Filled by position, so the order must follow the fields of PictureScales.
  return {std::min(_a.lowestGround, _b.lowestGround),   std::max(_a.highestGround, _b.highestGround),
          std::max(_a.deepest, _b.deepest),             std::min(_a.sectionBottom, _b.sectionBottom),
          std::max(_a.sectionTop, _b.sectionTop),       _a.wholeRun && _b.wholeRun};
}

}  // namespace voxelwater::simulator
