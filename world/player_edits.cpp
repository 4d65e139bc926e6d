/*
 * Carries out player edits on a world: pouring and removing water, placing and digging rock,
 * opening and closing faces, adding springs, and undoing these from a journal. Each edit but the
 * undo first checks its arguments and lists the columns or voxels it covers, so a refused edit
 * throws before anything is written. It then notes a voxel's old mass and state in the optional
 * journal before writing, records the change with the world and adds to the result's totals.
 * Springs and undo keep the water of ground-water layers out of those totals.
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

void RequireRadius(int32_t _radius, int32_t _most) {
  if (_radius < 0 || _radius > _most)
    throw std::invalid_argument("radius " + std::to_string(_radius) + " is outside 0.." + std::to_string(_most));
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
  RequireRadius(_radius, MaxDiscRadius);
  // Only the centre must lie in the world; columns of the disc that no chunk holds are dropped
  // below. Radius 0 gives one column, radius 2 up to 13. Their y of 0 is a placeholder that
  // callers replace or ignore.
  RequireColumn(_world, _x, _z);
  std::vector<WorldPosition> columns;
  for (int32_t dz = -_radius; dz <= _radius; ++dz)
    for (int32_t dx = -_radius; dx <= _radius; ++dx)
      if (dx * dx + dz * dz <= _radius * _radius && _world.HasChunk(ChunkOfColumn(_x + dx, _z + dz)))
        columns.push_back({_x + dx, 0, _z + dz});
  return columns;
}

/// The voxels of the box _low.._high (y clipped to the world) for which _inside holds
/// and that the world holds, from the bottom up.
template <class Inside>
std::vector<WorldPosition> VoxelsOfBox(const World& _world, WorldPosition _low, WorldPosition _high, Inside&& _inside) {
  _low.y = std::max(_low.y, 0);
  _high.y = std::min(_high.y, ChunkHeight - 1);
  // The limit applies to the whole clipped box, before the loop visits it, not to the voxels
  // inside the shape. A ball of radius 2 clear of the world's top and bottom counts 5 * 5 * 5 =
  // 125, though 33 voxels are in it. A box wholly above or below the world spans 0.
  int64_t span = int64_t{_high.x - _low.x + 1} * std::max(0, _high.y - _low.y + 1) * (_high.z - _low.z + 1);
  if (span > MaxShapeVoxels)
    throw std::invalid_argument("the shape spans " + std::to_string(span) + " voxels; an edit spans at most " +
                                std::to_string(MaxShapeVoxels));
  std::vector<WorldPosition> voxels;
  for (int32_t y = _low.y; y <= _high.y; ++y)
    for (int32_t z = _low.z; z <= _high.z; ++z)
      for (int32_t x = _low.x; x <= _high.x; ++x)
        if (_world.HasChunk(ChunkOfColumn(x, z)) && _inside(WorldPosition{x, y, z})) voxels.push_back({x, y, z});
  return voxels;
}

/// The squared distance from _at to the segment _a.._b.
double SquaredDistanceToSegment(WorldPosition _at, WorldPosition _a, WorldPosition _b) {
  double ab[3] = {double(_b.x - _a.x), double(_b.y - _a.y), double(_b.z - _a.z)};
  double ap[3] = {double(_at.x - _a.x), double(_at.y - _a.y), double(_at.z - _a.z)};
  double length = ab[0] * ab[0] + ab[1] * ab[1] + ab[2] * ab[2];
  // t is where the nearest point lies along the segment, clamped so that positions past an end
  // measure to that end. From (0,0,0) to (4,0,0), the voxel (6,1,0) gives 24 / 16 = 1.5, clamped
  // to 1, and a squared distance of 4 + 1 = 5. A segment of no length takes t = 0, which avoids
  // dividing by zero.
  double t = length > 0 ? std::clamp((ap[0] * ab[0] + ap[1] * ab[1] + ap[2] * ab[2]) / length, 0.0, 1.0) : 0.0;
  double d[3] = {ap[0] - t * ab[0], ap[1] - t * ab[1], ap[2] - t * ab[2]};
  return d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
}

/// The shape's voxels that the world holds, from the bottom up.
std::vector<WorldPosition> ShapeVoxels(const World& _world, const VoxelShape& _shape) {
  // Only the starting voxel has to lie in the world; the far end may lie outside, and what the
  // world does not hold is left out. A ball ignores the far end and a box ignores the radius. The
  // two ends may come in any order, since low and high are sorted per axis.
  RequireVoxel(_world, _shape.from);
  WorldPosition a = _shape.from;
  WorldPosition b = _shape.kind == VoxelShape::Kind::Ball ? a : _shape.to;
  int32_t reach = _shape.kind == VoxelShape::Kind::Box ? 0 : _shape.radius;
  if (_shape.kind != VoxelShape::Kind::Box) RequireRadius(_shape.radius, MaxEditRadius);
  WorldPosition low{std::min(a.x, b.x) - reach, std::min(a.y, b.y) - reach, std::min(a.z, b.z) - reach};
  WorldPosition high{std::max(a.x, b.x) + reach, std::max(a.y, b.y) + reach, std::max(a.z, b.z) + reach};
  switch (_shape.kind) {
    case VoxelShape::Kind::Box:
      return VoxelsOfBox(_world, low, high, [](WorldPosition) { return true; });
    case VoxelShape::Kind::Ball:
      return VoxelsOfBox(_world, low, high, [&](WorldPosition _at) {
        int32_t dx = _at.x - a.x, dy = _at.y - a.y, dz = _at.z - a.z;
        return dx * dx + dy * dy + dz * dz <= reach * reach;
      });
    case VoxelShape::Kind::Line:
      // Half a voxel more than the radius, so a thin line that runs askew has no gaps.
      return VoxelsOfBox(_world, low, high, [&](WorldPosition _at) {
        // Radius 1 gives a limit of 2.25, so a voxel one step off the line on two axes, at squared
        // distance 2, belongs to the line, while a ball of radius 1 leaves such a voxel out.
        return SquaredDistanceToSegment(_at, a, b) <= (reach + 0.5) * (reach + 0.5);
      });
  }
  return {};
}

/// The column's ground-water band, or bottom > top without one.
EditJournal::Band BandOf(const World& _world, int32_t _x, int32_t _z) {
  // These starting bounds survive when no voxel is in a layer, and UndoEdit reads bottom > top as
  // a column whose layer is to be cleared.
  EditJournal::Band band{_x, _z, ChunkHeight, -1};
  for (int32_t y = 0; y < ChunkHeight; ++y)
    if (_world.IsInGroundWaterLayer({_x, y, _z})) {
      band.bottom = std::min(band.bottom, y);
      band.top = std::max(band.top, y);
    }
  return band;
}

/// The water a voxel holds outside ground-water layers: what edits count.
int64_t CountedMass(const World& _world, WorldPosition _at) {
  return _world.IsInGroundWaterLayer(_at) ? 0 : _world.Mass(_at);
}

void Note(EditJournal* _journal, const World& _world, WorldPosition _at) {
  if (_journal != nullptr) _journal->Note(_world, _at);
}

/// The y a pour into the column lands at, or ChunkHeight when the column is full to the top.
int32_t PourHeight(const World& _world, int32_t _x, int32_t _z) {
  const WaterDataHandle& chunk = _world.Handle(ChunkOfColumn(_x, _z));
  // The scan comes down from the top and stops at the first rock or water, so a pour lands on a
  // roof and not in the cave beneath it. With the highest such voxel at y 61 the result is 62; at
  // y 255 it is 256, which callers must not write to. The result and everything above it up to the
  // top are dry and not solid.
  for (int32_t y = ChunkHeight - 1; y >= 0; --y) {
    int32_t index = VoxelIndex(_x & 15, y, _z & 15);
    if (IsSolid(ReadState(chunk, index)) || ReadMass(chunk, index) != 0) return y + 1;
  }
  return 0;
}

void ChangeMass(World& _world, WorldPosition _at, int32_t _mass, EditResult& _result, EditJournal* _journal) {
  // The note has to precede the write, or the journal would hold the new mass. Callers that have
  // already noted the voxel pass a null journal.
  Note(_journal, _world, _at);
  int32_t before = _world.Mass(_at);
  if (_mass > before) _result.added += _mass - before;
  if (_mass < before) _result.removed += before - _mass;
  _world.SetMass(_at, _mass);
}

void Record(World& _world, WorldPosition _at, EditResult& _result) {
  _world.RecordChange(_at);
  // Counts calls, not distinct voxels, so an edit calls Record once for each voxel it changes.
  ++_result.changedVoxels;
}

/// A new state for the voxel; rock holds no water, so a voxel turned solid loses its mass.
void ChangeState(World& _world, WorldPosition _at, WaterVoxelState _state, EditResult& _result,
                 EditJournal* _journal) {
  // An unchanged state leaves no journal entry, change record or count, so placing rock on rock
  // reports nothing.
  if (_world.State(_at) == _state) return;
  Note(_journal, _world, _at);
  _world.SetState(_at, _state);
  // Noted above, with its mass.
  if (IsSolid(_state)) ChangeMass(_world, _at, 0, _result, nullptr);
  Record(_world, _at, _result);
}

}  // namespace

// Appends without looking for an earlier note of the same voxel; UndoEdit copes with repeats by
// going backwards.
void EditJournal::Note(const World& _world, WorldPosition _at) { voxels.push_back({_at, _world.Mass(_at), _world.State(_at)}); }

void EditJournal::NoteBand(const World& _world, int32_t _x, int32_t _z) { bands.push_back(BandOf(_world, _x, _z)); }

EditResult PourOnDisc(World& _world, int32_t _x, int32_t _z, int32_t _radius, int32_t _mass, EditJournal* _journal) {
  // The bound is that of a single voxel because one column may take the whole pour, as with radius
  // 0.
  if (_mass < 1 || _mass > MaxCompressedMass)
    throw std::invalid_argument("mass " + std::to_string(_mass) + " is outside 1.." +
                                std::to_string(MaxCompressedMass));
  std::vector<WorldPosition> targets;
  // All landing heights are found before the first write, because each share depends on how many
  // columns can take water. Columns blocked at the top get no share; theirs goes to the others.
  for (WorldPosition column : DiscColumns(_world, _x, _z, _radius)) {
    column.y = PourHeight(_world, column.x, column.z);
    if (column.y < ChunkHeight) targets.push_back(column);
  }
  EditResult result;
  if (targets.empty()) return result;
  // The first columns in disc order take one unit more until the remainder is used up: 10 over 4
  // columns gives 3, 3, 2, 2.
  int32_t share = _mass / static_cast<int32_t>(targets.size());
  int32_t remainder = _mass % static_cast<int32_t>(targets.size());
  for (size_t i = 0; i < targets.size(); ++i) {
    int32_t mass = share + (static_cast<int32_t>(i) < remainder ? 1 : 0);
    // A zero share means the remainder is spent and share is 0, so all later columns would get
    // nothing either: 3 over 5 columns writes three voxels.
    if (mass == 0) break;
    ChangeMass(_world, targets[i], mass, result, _journal);
    Record(_world, targets[i], result);
  }
  return result;
}

EditResult PourOnColumns(World& _world, int32_t _x, int32_t _z, int32_t _radius, int32_t _columnMass,
                         EditJournal* _journal) {
  if (_columnMass < 1 || _columnMass > MaxColumnMass)
    throw std::invalid_argument("mass per column " + std::to_string(_columnMass) + " is outside 1.." +
                                std::to_string(MaxColumnMass));
  EditResult result;
  for (WorldPosition column : DiscColumns(_world, _x, _z, _radius)) {
    int32_t left = _columnMass;
    // Fills upwards from the landing height, a full voxel at a time, with what is left over in the
    // last one: two and a half times FullMass makes two full voxels and a half-full one. What does
    // not fit below the top of the world is dropped, so the result's added mass can be less than
    // was asked for.
    for (int32_t y = PourHeight(_world, column.x, column.z); y < ChunkHeight && left > 0; ++y) {
      WorldPosition at{column.x, y, column.z};
      int32_t mass = std::min(left, FullMass);
      left -= mass;
      ChangeMass(_world, at, mass, result, _journal);
      Record(_world, at, result);
    }
  }
  return result;
}

EditResult FillToHeight(World& _world, int32_t _x, int32_t _y, int32_t _z, int32_t _radius, EditJournal* _journal) {
  RequireVoxel(_world, {_x, _y, _z});
  EditResult result;
  for (WorldPosition column : DiscColumns(_world, _x, _z, _radius)) {
    // Walks down from _y to the nearest rock and fills only above it, so caves under that rock
    // stay as they are. With _y 64 and rock at 60, voxels 61..64 are filled; without rock the fill
    // starts at 0. If the voxel at _y is rock itself, the column is left alone.
    int32_t bottom = _y;
    while (bottom >= 0 && !IsSolid(_world.State({column.x, bottom, column.z}))) --bottom;
    for (int32_t y = bottom + 1; y <= _y; ++y) {
      WorldPosition at{column.x, y, column.z};
      // Voxels at or above FullMass are skipped, so compressed water is not lowered to FullMass.
      if (IsSolid(_world.State(at)) || _world.IsInGroundWaterLayer(at) || _world.Mass(at) >= FullMass) continue;
      ChangeMass(_world, at, FullMass, result, _journal);
      Record(_world, at, result);
    }
  }
  return result;
}

EditResult RemoveFromDisc(World& _world, int32_t _x, int32_t _z, int32_t _radius, EditJournal* _journal) {
  EditResult result;
  // Takes water from the column's whole height, also from under roofs that a pour would not get
  // past.
  for (WorldPosition column : DiscColumns(_world, _x, _z, _radius))
    for (int32_t y = 0; y < ChunkHeight; ++y) {
      WorldPosition at{column.x, y, column.z};
      if (_world.Mass(at) == 0 || _world.IsInGroundWaterLayer(at)) continue;
      ChangeMass(_world, at, 0, result, _journal);
      Record(_world, at, result);
    }
  return result;
}

EditResult PlaceRock(World& _world, const VoxelShape& _shape, EditJournal* _journal) {
  EditResult result;
  // Water the rock displaces is counted as removed, through ChangeState.
  for (WorldPosition at : ShapeVoxels(_world, _shape))
    if (!_world.IsInGroundWaterLayer(at)) ChangeState(_world, at, Solid, result, _journal);
  return result;
}

EditResult DigRock(World& _world, const VoxelShape& _shape, EditJournal* _journal) {
  EditResult result;
  // The voxel is left with no closed faces and no water; voxels that are only partly closed are
  // not touched.
  for (WorldPosition at : ShapeVoxels(_world, _shape))
    if (IsSolid(_world.State(at))) ChangeState(_world, at, 0, result, _journal);
  return result;
}

EditResult AddSpring(World& _world, int32_t _x, int32_t _y, int32_t _z, int32_t _radius, EditJournal* _journal) {
  RequireVoxel(_world, {_x, _y, _z});
  EditResult result;
  for (WorldPosition column : DiscColumns(_world, _x, _z, _radius)) {
    // Starting both bounds at _y widens an existing layer just enough to reach it: a layer at 3..6
    // with _y 10 becomes 3..10, and only 7..10 are converted. A column without a layer gets the
    // single voxel _y.
    int32_t bottom = _y, top = _y;
    for (int32_t y = 0; y < ChunkHeight; ++y)
      if (_world.IsInGroundWaterLayer({column.x, y, column.z})) {
        bottom = std::min(bottom, y);
        top = std::max(top, y);
      }
    if (_journal != nullptr) _journal->NoteBand(_world, column.x, column.z);
    // Every voxel the widened layer takes in becomes water-bearing ground.
    for (int32_t y = bottom; y <= top; ++y) {
      WorldPosition at{column.x, y, column.z};
      if (_world.IsInGroundWaterLayer(at)) continue;
      Note(_journal, _world, at);
      _world.SetState(at, 0);
      // Water the voxel already held leaves the counted total, so it is booked as removed. The
      // full mass is then set directly, because a layer's own water does not count as added.
      ChangeMass(_world, at, 0, result, nullptr);
      _world.SetMass(at, FullMass);
      Record(_world, at, result);
    }
    // Must follow the loop: its test for the old layer would otherwise skip every voxel still to
    // be converted.
    _world.SetGroundWater(column.x, column.z, bottom, top);
  }
  return result;
}

EditResult SetFaces(World& _world, const VoxelShape& _shape, WaterVoxelState _faces, bool _close,
                    EditJournal* _journal) {
  if (_faces < 1 || _faces > Solid)
    throw std::invalid_argument("faces " + std::to_string(_faces) + " is outside 1.." + std::to_string(Solid));
  EditResult result;
  for (WorldPosition at : ShapeVoxels(_world, _shape)) {
    if (_world.IsInGroundWaterLayer(at)) continue;
    WaterVoxelState state = _world.State(at);
    // A set bit is a closed face. With state 5 and faces 3, closing gives 7 and opening gives 4.
    // If closing makes the voxel solid, ChangeState also takes its water.
    ChangeState(_world, at, static_cast<WaterVoxelState>(_close ? state | _faces : state & ~_faces), result,
                _journal);
  }
  return result;
}

EditResult UndoEdit(World& _world, const EditJournal& _journal) {
  // Measured before the bands are restored, since CountedMass would otherwise judge the present
  // water by the old layers.
  std::vector<int64_t> countedBefore;
  countedBefore.reserve(_journal.voxels.size());
  for (const EditJournal::Voxel& voxel : _journal.voxels) countedBefore.push_back(CountedMass(_world, voxel.at));
  // Bands first: whether a voxel's water counts depends on its column's layer. Last
  // noted first, so what was noted twice ends as it was the first time.
  for (auto band = _journal.bands.rbegin(); band != _journal.bands.rend(); ++band) {
    if (band->bottom > band->top) _world.ClearGroundWater(band->x, band->z);
    else _world.SetGroundWater(band->x, band->z, band->bottom, band->top);
  }
  EditResult result;
  // Backwards for the same reason as the bands: a voxel noted with mass 0 and later with 5 is set
  // to 5, then to 0.
  for (size_t i = _journal.voxels.size(); i-- > 0;) {
    const EditJournal::Voxel& voxel = _journal.voxels[i];
    _world.SetState(voxel.at, voxel.state);
    _world.SetMass(voxel.at, voxel.mass);
    Record(_world, voxel.at, result);
    // Undoing a spring shows why counted mass is compared: a converted voxel counts 0 while in the
    // layer, and if it held 3 before, the undo reports 3 added, matching the 3 the spring removed.
    int64_t counted = CountedMass(_world, voxel.at);
    if (counted > countedBefore[i]) result.added += counted - countedBefore[i];
    if (counted < countedBefore[i]) result.removed += countedBefore[i] - counted;
  }
  return result;
}

}  // namespace voxelwater::world
