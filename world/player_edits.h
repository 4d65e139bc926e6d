// The edits a player makes to a running world, one spot at a time: pour and remove water, place and
// dig rock, add a ground-water spring, close and open faces. Each one changes
// voxels through the world's voxel API and records every changed voxel, so the
// next step sees it exactly as it sees a game's edits, and reports the water it
// added and removed so a conservation check can count it.
//
// Shapes: a disc is the columns within _radius of (_x, _z) (dx² + dz² <= r²); a
// ball is the voxels within _radius of a voxel, a box the voxels between two
// corners, a line the voxels within _radius of a segment. Columns and voxels that
// no chunk holds are skipped; the centre (a box's or a line's first end) must lie
// in the world (std::out_of_range).
//
// Every edit can note in an EditJournal each voxel and ground-water band as it was
// before the edit changed it; UndoEdit puts them back.
#pragma once

#include <cstdint>
#include <vector>

#include "world/world.h"

namespace voxelwater::world {

/// The largest radius a ball or line accepts: a ball of this radius holds 137,000 voxels.
inline constexpr int32_t MaxEditRadius = 32;
/// The largest radius a disc accepts: 64 columns each way reach across eight chunks,
/// a brush for a world of 64 x 64 chunks.
inline constexpr int32_t MaxDiscRadius = 64;
/// The most voxels a box or line may span (its bounding box): a lake's wall, not the world.
inline constexpr int64_t MaxShapeVoxels = int64_t{1} << 21;
/// The most water one pour of a mass per column gives a column: 64 full voxels.
inline constexpr int32_t MaxColumnMass = 64 * FullMass;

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

/// The voxels a rock, dig or faces edit changes.
struct VoxelShape {
  enum class Kind { Ball, Box, Line };
  Kind kind = Kind::Ball;
  WorldPosition from{};  ///< a ball's centre, a box's corner, a line's first end
  WorldPosition to{};    ///< a box's other corner (both included), a line's other end
  int32_t radius = 0;    ///< ball and line
};
inline VoxelShape Ball(WorldPosition _centre, int32_t _radius) {
  return {VoxelShape::Kind::Ball, _centre, _centre, _radius};
}

/// What an edit changed, as it was before: what UndoEdit puts back.
struct EditJournal {
  struct Voxel {
    WorldPosition at;
    int32_t mass;
    WaterVoxelState state;
  };
  struct Band {
    int32_t x, z;
    int32_t bottom, top;  ///< bottom > top: the column had no layer
  };
  std::vector<Voxel> voxels;
  std::vector<Band> bands;

  /// Keeps _at as it is now. A voxel kept twice is put back as it was the first time.
  void Note(const World& _world, WorldPosition _at);
  /// Keeps the band of column (_x, _z) as it is now.
  void NoteBand(const World& _world, int32_t _x, int32_t _z);
};

/// Pours _mass (1..MaxCompressedMass) in total, spread evenly over the disc's columns
/// (the first columns of the disc take the remainder, one each), each share into the
/// voxel just above the column's highest solid or wet voxel. A column filled to the
/// top takes no share. std::invalid_argument for a bad radius or mass.
EditResult PourOnDisc(World& _world, int32_t _x, int32_t _z, int32_t _radius, int32_t _mass,
                      EditJournal* _journal = nullptr);
/// Pours _columnMass (1..MaxColumnMass) on every column of the disc, in full voxels
/// from the voxel above its highest solid or wet voxel up, the rest in the last; a
/// column takes no more than the room below the top of the world.
EditResult PourOnColumns(World& _world, int32_t _x, int32_t _z, int32_t _radius, int32_t _columnMass,
                         EditJournal* _journal = nullptr);
/// Fills every open voxel of each disc column, from above its highest solid voxel
/// at or below _y up to _y, to a full voxel; fuller voxels and ground-water layers
/// are left as they are.
EditResult FillToHeight(World& _world, int32_t _x, int32_t _y, int32_t _z, int32_t _radius,
                        EditJournal* _journal = nullptr);
/// Empties every voxel of the disc's columns outside ground-water layers.
EditResult RemoveFromDisc(World& _world, int32_t _x, int32_t _z, int32_t _radius, EditJournal* _journal = nullptr);
/// Makes the shape's voxels solid; the water they held counts as removed. Ground-water
/// voxels are left alone: a layer is open by definition.
EditResult PlaceRock(World& _world, const VoxelShape& _shape, EditJournal* _journal = nullptr);
/// Opens every solid voxel of the shape.
EditResult DigRock(World& _world, const VoxelShape& _shape, EditJournal* _journal = nullptr);
/// Makes voxel _y of each disc column a ground-water voxel: open and full, its layer
/// widened to reach it (a column has one layer). The water such a voxel held before
/// counts as removed, since it now belongs to the layer.
EditResult AddSpring(World& _world, int32_t _x, int32_t _y, int32_t _z, int32_t _radius,
                     EditJournal* _journal = nullptr);
/// Closes (_close) or opens the faces _faces (WaterVoxelState bits, 1..63) of every
/// voxel of the shape. A voxel that ends with all faces closed is rock: its water
/// counts as removed.
EditResult SetFaces(World& _world, const VoxelShape& _shape, WaterVoxelState _faces, bool _close,
                    EditJournal* _journal = nullptr);
/// Puts back every voxel and band _journal holds as they were, records each voxel
/// it changes, and counts the water it adds and removes as any edit does.
EditResult UndoEdit(World& _world, const EditJournal& _journal);

}  // namespace voxelwater::world
