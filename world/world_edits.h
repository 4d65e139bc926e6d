// Edits of many voxels at once, as scenario files, the C API and the viewer make
// them: boxes of solid ground, closed faces and water, and bands of ground water.
// Each checks its whole region first and changes nothing when any part of it lies
// outside the world's chunks.
#pragma once

#include <cstdint>

#include "world/world.h"

namespace voxelwater::world {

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

/// std::out_of_range naming _box when a corner is inverted, y leaves 0..255 or a
/// voxel lies in no chunk of _world.
void CheckBoxInWorld(const World& _world, const VoxelBox& _box);
/// As CheckBoxInWorld, for the columns of _columns.
void CheckColumnsInWorld(const World& _world, const ColumnRect& _columns);

/// Makes every voxel of the box solid.
void FillSolid(World& _world, const VoxelBox& _box);
/// Adds the WaterVoxelState bits _faces to every voxel of the box.
void CloseFaces(World& _world, const VoxelBox& _box, uint8_t _faces);
/// Gives every open voxel of the box outside ground-water layers the mass _mass
/// (0..MaxCompressedMass, else std::invalid_argument) and records it as changed;
/// solid voxels stay dry. Returns the mass added (negative when water was removed).
int64_t PourWater(World& _world, const VoxelBox& _box, int32_t _mass);
/// Makes y _bottom.._top of every column a ground-water layer whose voxels are
/// open and full, and records them as changed; the step keeps them full.
void PlaceGroundWater(World& _world, const ColumnRect& _columns, int32_t _bottom, int32_t _top);

}  // namespace voxelwater::world
