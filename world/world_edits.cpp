/*
 * Turns each bulk edit into one sequence: validate the arguments, open an EditRoom, announce to it
 * the box and layers about to be written, visit the voxels one by one through World's setters,
 * then call Keep. Validation throws before the room exists, so a refused edit has written nothing.
 * Box checks handle y themselves and hand x and z to the column check, which also serves
 * ground-water bands.
 */
#include "world/world_edits.h"

#include <stdexcept>
#include <string>

#include "water/water_voxel_state.h"
#include "world/edit_room.h"

namespace voxelwater::world {

namespace {

std::string Describe(const VoxelBox& _box) {
  return "box (" + std::to_string(_box.minX) + ", " + std::to_string(_box.minY) + ", " + std::to_string(_box.minZ) +
         ")..(" + std::to_string(_box.maxX) + ", " + std::to_string(_box.maxY) + ", " + std::to_string(_box.maxZ) + ")";
}

std::string Describe(const ColumnRect& _columns) {
  return "columns (" + std::to_string(_columns.minX) + ", " + std::to_string(_columns.minZ) + ")..(" +
         std::to_string(_columns.maxX) + ", " + std::to_string(_columns.maxZ) + ")";
}

/// The first chunk the columns reach that the world lacks, if any.
std::optional<ChunkKey> MissingChunk(const World& _world, const ColumnRect& _columns) {
  // Inclusive corners map to an inclusive chunk range: with chunks 16 columns wide, x 10..20
  // reaches chunks 0 and 1.
  ChunkKey first = ChunkOfColumn(_columns.minX, _columns.minZ), last = ChunkOfColumn(_columns.maxX, _columns.maxZ);
  for (int32_t x = first.x; x <= last.x; ++x)
    for (int32_t z = first.z; z <= last.z; ++z)
      if (!_world.HasChunk({x, z})) return ChunkKey{x, z};
  return std::nullopt;
}

void CheckColumns(const World& _world, const ColumnRect& _columns, const std::string& _name) {
  // Must precede the chunk search: inverted corners can give that search an empty range, which
  // would pass as nothing missing.
  if (_columns.minX > _columns.maxX || _columns.minZ > _columns.maxZ)
    throw std::out_of_range(_name + ": a minimum corner lies beyond the maximum");
  if (std::optional<ChunkKey> missing = MissingChunk(_world, _columns))
    throw std::out_of_range(_name + " reaches chunk (" + std::to_string(missing->x) + ", " +
                            std::to_string(missing->z) + "), which the world does not hold");
}

// Both corners are visited, so a box with equal corners is one voxel; x runs fastest, then z, then
// y.
template <typename Visit>
void ForEachVoxel(const VoxelBox& _box, Visit _visit) {
  for (int32_t y = _box.minY; y <= _box.maxY; ++y)
    for (int32_t z = _box.minZ; z <= _box.maxZ; ++z)
      for (int32_t x = _box.minX; x <= _box.maxX; ++x) _visit(WorldPosition{x, y, z});
}

}  // namespace

void CheckColumnsInWorld(const World& _world, const ColumnRect& _columns) {
  CheckColumns(_world, _columns, Describe(_columns));
}

void CheckBoxInWorld(const World& _world, const VoxelBox& _box) {
  std::string name = Describe(_box);
  if (_box.minY > _box.maxY) throw std::out_of_range(name + ": a minimum corner lies beyond the maximum");
  if (_box.minY < 0 || _box.maxY >= ChunkHeight) throw std::out_of_range(name + ": y must stay within 0..255");
  // The box's own description goes along, so a bad x or z is reported against the box and not a
  // column rectangle.
  CheckColumns(_world, {_box.minX, _box.minZ, _box.maxX, _box.maxZ}, name);
}

void FillSolid(World& _world, const VoxelBox& _box) {
  CheckBoxInWorld(_world, _box);
  EditRoom room(_world);
  room.Box(_box, StatesLayer);
  ForEachVoxel(_box, [&](WorldPosition _at) { _world.SetState(_at, Solid); });
  // Reached only once every write has returned; an exception above skips it.
  room.Keep();
}

void CloseFaces(World& _world, const VoxelBox& _box, uint8_t _faces) {
  CheckBoxInWorld(_world, _box);
  EditRoom room(_world);
  room.Box(_box, StatesLayer);
  ForEachVoxel(_box, [&](WorldPosition _at) {
    // OR only adds bits: state 1 with faces 4 becomes 5, and repeating the call changes nothing.
    _world.SetState(_at, static_cast<WaterVoxelState>(_world.State(_at) | _faces));
  });
  room.Keep();
}

int64_t PourWater(World& _world, const VoxelBox& _box, int32_t _mass) {
  if (_mass < 0 || _mass > MaxCompressedMass)
    throw std::invalid_argument("mass " + std::to_string(_mass) + " lies outside 0.." +
                                std::to_string(MaxCompressedMass));
  CheckBoxInWorld(_world, _box);
  EditRoom room(_world);
  // Asks for the whole box, an upper bound, since skipped voxels record no change.
  room.Changes(VoxelsOf(_box), ChunksOf(_box));
  room.Box(_box, MassesLayer);
  int64_t added = 0;
  ForEachVoxel(_box, [&](WorldPosition _at) {
    if (IsSolid(_world.State(_at)) || _world.IsInGroundWaterLayer(_at)) return;
    // Reads the old mass, so it must come before SetMass: pouring 30 into a voxel holding 100 adds
    // -70. The sum is 64-bit because a large box can exceed 32 bits.
    added += _mass - _world.Mass(_at);
    _world.SetMass(_at, _mass);
    _world.RecordChange(_at);
  });
  room.Keep();
  return added;
}

void PlaceGroundWater(World& _world, const ColumnRect& _columns, int32_t _bottom, int32_t _top) {
  // The column check below knows nothing of y, so the band's height is checked here.
  if (_bottom < 0 || _top >= ChunkHeight || _bottom > _top)
    throw std::out_of_range("ground-water band y " + std::to_string(_bottom) + ".." + std::to_string(_top) +
                            ": must satisfy 0 <= bottom <= top <= 255");
  CheckColumnsInWorld(_world, _columns);
  VoxelBox band{_columns.minX, _bottom, _columns.minZ, _columns.maxX, _top, _columns.maxZ};
  EditRoom room(_world);
  room.Changes(VoxelsOf(band), ChunksOf(band));
  room.Box(band, MassesLayer | StatesLayer);
  for (int32_t z = _columns.minZ; z <= _columns.maxZ; ++z)
    for (int32_t x = _columns.minX; x <= _columns.maxX; ++x) {
      _world.SetGroundWater(x, z, _bottom, _top);
      for (int32_t y = _bottom; y <= _top; ++y) {
        // State 0 clears solidity and closed faces alike, so earlier ground inside the band is
        // lost.
        _world.SetState({x, y, z}, 0);
        _world.SetMass({x, y, z}, FullMass);
        _world.RecordChange({x, y, z});
      }
    }
  room.Keep();
}

}  // namespace voxelwater::world
