/*
 * Turns one brush-shaped request into voxel changes. An edit checks its arguments, lists the disc
 * or ball clipped to the chunks that exist, then writes voxel by voxel. ChangeMass writes a mass
 * and counts the difference in the EditResult, Record reports the voxel to the world, and
 * ChangeState does both for a new face state. Writing and recording are separate calls, so an edit
 * that uses ChangeMass directly must call Record itself, once per voxel. The shapes are validated
 * as they are listed, so bad arguments throw before anything is written.
 */
#include "world/player_edits.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "water/voxel_index.h"
#include "water/water_voxel_state.h"

namespace voxelwater::world {

namespace {

// Must run before a shape is listed. It also keeps the squared distances small: at radius 32 the
// ball's sum is at most 3 * 1024 = 3072.
void RequireRadius(int32_t _radius) {
  if (_radius < 0 || _radius > MaxEditRadius)
    throw std::invalid_argument("radius " + std::to_string(_radius) + " is outside 0.." + std::to_string(MaxEditRadius));
}

void RequireColumn(const World& _world, int32_t _x, int32_t _z) {
  if (!_world.HasChunk(ChunkOfColumn(_x, _z)))
    throw std::out_of_range("column (" + std::to_string(_x) + ", " + std::to_string(_z) +
                            ") lies outside the world: no chunk holds it");
}

void RequireVoxel(const World& _world, WorldPosition _at) {
  RequireColumn(_world, _at.x, _at.z);
  if (_at.y < 0 || _at.y >= ChunkHeight)
    throw std::out_of_range("y " + std::to_string(_at.y) + " lies outside the world: y must be 0..255");
}

/// The disc's columns that a chunk holds, row by row from the lowest z.
std::vector<WorldPosition> DiscColumns(const World& _world, int32_t _x, int32_t _z, int32_t _radius) {
  RequireRadius(_radius);
  RequireColumn(_world, _x, _z);
  std::vector<WorldPosition> columns;
  // Radius 0 yields just the centre and radius 1 yields 5 columns. The order matters to
  // PourOnDisc, whose remainder goes to the first columns.
  for (int32_t dz = -_radius; dz <= _radius; ++dz)
    for (int32_t dx = -_radius; dx <= _radius; ++dx)
      if (dx * dx + dz * dz <= _radius * _radius && _world.HasChunk(ChunkOfColumn(_x + dx, _z + dz)))
        columns.push_back({_x + dx, 0, _z + dz});
  return columns;
}

/// The ball's voxels that the world holds, from the bottom up.
std::vector<WorldPosition> BallVoxels(const World& _world, WorldPosition _centre, int32_t _radius) {
  RequireRadius(_radius);
  RequireVoxel(_world, _centre);
  std::vector<WorldPosition> voxels;
  for (int32_t dy = -_radius; dy <= _radius; ++dy) {
    int32_t y = _centre.y + dy;
    // The ball is cut off at floor and ceiling rather than refused: centre y 2 with radius 5
    // starts at y 0.
    if (y < 0 || y >= ChunkHeight) continue;
    for (int32_t dz = -_radius; dz <= _radius; ++dz)
      for (int32_t dx = -_radius; dx <= _radius; ++dx)
        if (dx * dx + dy * dy + dz * dz <= _radius * _radius &&
            _world.HasChunk(ChunkOfColumn(_centre.x + dx, _centre.z + dz)))
          voxels.push_back({_centre.x + dx, y, _centre.z + dz});
  }
  return voxels;
}

/// The y a pour into the column lands at, or ChunkHeight when the column is full to the top.
int32_t PourHeight(const World& _world, int32_t _x, int32_t _z) {
  const WaterDataHandle& chunk = _world.Handle(ChunkOfColumn(_x, _z));
  for (int32_t y = ChunkHeight - 1; y >= 0; --y) {
    // Masking also works for negative coordinates: x = -1 gives -1 & 15 = 15.
    int32_t index = VoxelIndex(_x & 15, y, _z & 15);
    // Scanning from the top down means a cave below a roof is not a landing place. Rock at y 255
    // returns 256, which the caller reads as no room.
    if (IsSolid(ReadState(chunk, index)) || ReadMass(chunk, index) != 0) return y + 1;
  }
  return 0;
}

// Counts against the mass the voxel holds at the call: going from 10 to 4 adds 6 to removed. The
// voxel is not recorded here.
void ChangeMass(World& _world, WorldPosition _at, int32_t _mass, EditResult& _result) {
  int32_t before = _world.Mass(_at);
  if (_mass > before) _result.added += _mass - before;
  if (_mass < before) _result.removed += before - _mass;
  _world.SetMass(_at, _mass);
}

void Record(World& _world, WorldPosition _at, EditResult& _result) {
  _world.RecordChange(_at);
  ++_result.changedVoxels;
}

/// A new state for the voxel; rock holds no water, so a voxel turned solid loses its mass.
void ChangeState(World& _world, WorldPosition _at, WaterVoxelState _state, EditResult& _result) {
  if (_world.State(_at) == _state) return;
  _world.SetState(_at, _state);
  if (IsSolid(_state)) ChangeMass(_world, _at, 0, _result);
  Record(_world, _at, _result);
}

}  // namespace

EditResult PourOnDisc(World& _world, int32_t _x, int32_t _z, int32_t _radius, int32_t _mass) {
  if (_mass < 1 || _mass > MaxCompressedMass)
    throw std::invalid_argument("mass " + std::to_string(_mass) + " is outside 1.." +
                                std::to_string(MaxCompressedMass));
  std::vector<WorldPosition> targets;
  // Landing heights are settled before the first write, because each share depends on how many
  // columns still have room.
  for (WorldPosition column : DiscColumns(_world, _x, _z, _radius)) {
    column.y = PourHeight(_world, column.x, column.z);
    if (column.y < ChunkHeight) targets.push_back(column);
  }
  EditResult result;
  if (targets.empty()) return result;
  // Mass 11 over 4 columns gives share 2 and remainder 3, so 3, 3, 3, 2. Mass 3 over 5 columns
  // gives 1, 1, 1, and the loop stops at the first zero share, leaving the other columns
  // unrecorded.
  int32_t share = _mass / static_cast<int32_t>(targets.size());
  int32_t remainder = _mass % static_cast<int32_t>(targets.size());
  for (size_t i = 0; i < targets.size(); ++i) {
    int32_t mass = share + (static_cast<int32_t>(i) < remainder ? 1 : 0);
    if (mass == 0) break;
    ChangeMass(_world, targets[i], mass, result);
    Record(_world, targets[i], result);
  }
  return result;
}

EditResult RemoveFromDisc(World& _world, int32_t _x, int32_t _z, int32_t _radius) {
  EditResult result;
  for (WorldPosition column : DiscColumns(_world, _x, _z, _radius))
    for (int32_t y = 0; y < ChunkHeight; ++y) {
      WorldPosition at{column.x, y, column.z};
      if (_world.Mass(at) == 0 || _world.IsInGroundWaterLayer(at)) continue;
      ChangeMass(_world, at, 0, result);
      Record(_world, at, result);
    }
  return result;
}

EditResult PlaceRock(World& _world, WorldPosition _centre, int32_t _radius) {
  EditResult result;
  for (WorldPosition at : BallVoxels(_world, _centre, _radius))
    if (!_world.IsInGroundWaterLayer(at)) ChangeState(_world, at, Solid, result);
  return result;
}

EditResult DigRock(World& _world, WorldPosition _centre, int32_t _radius) {
  EditResult result;
  for (WorldPosition at : BallVoxels(_world, _centre, _radius))
    if (IsSolid(_world.State(at))) ChangeState(_world, at, 0, result);
  return result;
}

EditResult AddSpring(World& _world, int32_t _x, int32_t _y, int32_t _z, int32_t _radius) {
  RequireVoxel(_world, {_x, _y, _z});
  EditResult result;
  for (WorldPosition column : DiscColumns(_world, _x, _z, _radius)) {
    // With a layer at 10..12 and _y = 20 the range becomes 10..20, so 13..20 are converted.
    // Without a layer it is _y alone.
    int32_t bottom = _y, top = _y;
    for (int32_t y = 0; y < ChunkHeight; ++y)
      if (_world.IsInGroundWaterLayer({column.x, y, column.z})) {
        bottom = std::min(bottom, y);
        top = std::max(top, y);
      }
    // Every voxel the widened layer takes in becomes water-bearing ground.
    for (int32_t y = bottom; y <= top; ++y) {
      WorldPosition at{column.x, y, column.z};
      if (_world.IsInGroundWaterLayer(at)) continue;
      _world.SetState(at, 0);
      // ChangeMass books the old water as removed. The fill then goes through SetMass directly, so
      // FullMass is not counted as added: the totals leave out water inside layers.
      ChangeMass(_world, at, 0, result);
      _world.SetMass(at, FullMass);
      Record(_world, at, result);
    }
    // Comes after the loop, because IsInGroundWaterLayer must still answer for the old layer while
    // the voxels are converted.
    _world.SetGroundWater(column.x, column.z, bottom, top);
  }
  return result;
}

EditResult SetFaces(World& _world, WorldPosition _centre, int32_t _radius, WaterVoxelState _faces, bool _close) {
  if (_faces < 1 || _faces > Solid)
    throw std::invalid_argument("faces " + std::to_string(_faces) + " is outside 1.." + std::to_string(Solid));
  EditResult result;
  for (WorldPosition at : BallVoxels(_world, _centre, _radius)) {
    if (_world.IsInGroundWaterLayer(at)) continue;
    WaterVoxelState state = _world.State(at);
    // Closing face bit 4 on state 3 gives 3 | 4 = 7; opening it again gives 7 & ~4 = 3.
    ChangeState(_world, at, static_cast<WaterVoxelState>(_close ? state | _faces : state & ~_faces), result);
  }
  return result;
}

}  // namespace voxelwater::world
