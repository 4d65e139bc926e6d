// The edits a player makes to a running world, one spot at a time: pour and remove water, place and
// dig rock, add a ground-water spring, close and open faces. Each one changes
// voxels through the world's voxel API and records every changed voxel, so the
// next step sees it exactly as it sees a game's edits, and reports the water it
// added and removed so a conservation check can count it.
//
// Shapes: a disc is the columns within _radius of (_x, _z) (dx² + dz² <= r²); a
// ball is the voxels within _radius of a voxel. Columns and voxels that no chunk
// holds are skipped; the centre itself must lie in the world (std::out_of_range).
#pragma once

#include <cstdint>

#include "world/world.h"

namespace voxelwater::world {

/// The largest radius an edit accepts: a disc of this radius already covers many chunks.
inline constexpr int32_t MaxEditRadius = 32;

/// What an edit did to the water outside ground-water layers.
struct EditResult {
  int64_t added = 0;
  int64_t removed = 0;
  int32_t changedVoxels = 0;  ///< voxels recorded as changed
};

/// The water every edit so far added and removed, for the conservation check:
/// water now = water at the start + rain + added - removed.
struct EditTotals {
  int64_t added = 0;
  int64_t removed = 0;

  void Count(const EditResult& _result) {
    added += _result.added;
    removed += _result.removed;
  }
};

/// Pours _mass (1..MaxCompressedMass) in total, spread evenly over the disc's columns
/// (the first columns of the disc take the remainder, one each), each share into the
/// voxel just above the column's highest solid or wet voxel. A column filled to the
/// top takes no share. std::invalid_argument for a bad radius or mass.
EditResult PourOnDisc(World& _world, int32_t _x, int32_t _z, int32_t _radius, int32_t _mass);
/// Empties every voxel of the disc's columns outside ground-water layers.
EditResult RemoveFromDisc(World& _world, int32_t _x, int32_t _z, int32_t _radius);
/// Makes the ball's voxels solid; the water they held counts as removed. Ground-water
/// voxels are left alone: a layer is open by definition.
EditResult PlaceRock(World& _world, WorldPosition _centre, int32_t _radius);
/// Opens every solid voxel of the ball.
EditResult DigRock(World& _world, WorldPosition _centre, int32_t _radius);
/// Makes voxel _y of each disc column a ground-water voxel: open and full, its layer
/// widened to reach it (a column has one layer). The water such a voxel held before
/// counts as removed, since it now belongs to the layer.
EditResult AddSpring(World& _world, int32_t _x, int32_t _y, int32_t _z, int32_t _radius);
/// Closes (_close) or opens the faces _faces (WaterVoxelState bits, 1..63) of every
/// voxel of the ball. A voxel that ends with all faces closed is rock: its water
/// counts as removed.
EditResult SetFaces(World& _world, WorldPosition _centre, int32_t _radius, WaterVoxelState _faces, bool _close);

}  // namespace voxelwater::world
