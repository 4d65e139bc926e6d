/*
 * Boils a chunk's voxels down to one small ColumnView per column, for the viewer to draw.
 * SummarizeChunk walks the sections from the top down, so the first solid or wet voxel met in a
 * column is also its highest. A section with one value throughout takes a shortcut, others are
 * read voxel by voxel, and both paths gather into the same ColumnScan entries. A second pass
 * counts active voxels from the bit set, and a last one narrows the findings into bytes and adds
 * the ground-water layer.
 */
#include "simulator/viewer/column_view.h"

#include <algorithm>
#include <bit>

namespace voxelwater::simulator::viewer {

namespace {

constexpr int32_t ColumnsPerChunk = ChunkSize * ChunkSize;

/// Per column, while the sections are read from the top down.
struct ColumnScan {
  // Zero means not found yet; a find is at least 1, because the voxel's y plus one is stored.
  int32_t ground = 0;
  int32_t waterTop = 0;
  int64_t mass = 0;
};

// A voxel at y 255 gives 256, which would wrap to 0 in a byte and read as nothing found; it is
// stored as 255 instead.
uint8_t Clamped(int64_t _value) { return static_cast<uint8_t>(std::min<int64_t>(_value, 255)); }

/// A section of one value in every voxel: it needs no voxel-by-voxel reading.
void ScanUniformSection(int32_t _section, int32_t _mass, WaterVoxelState _state, std::array<ColumnScan, 256>& _scan,
                        ChunkColumns& _columns, const WaterDataHandle& _chunk) {
  // One above the section's highest layer: with four layers of 256 voxels, section 2 covers y 8 to
  // 11 and top is 12.
  int32_t top = _section * VoxelsPerSection / 256 + 4;
  bool solid = IsSolid(_state);
  for (int32_t column = 0; column < ColumnsPerChunk; ++column) {
    ColumnScan& scan = _scan[static_cast<size_t>(column)];
    if (solid && scan.ground == 0) scan.ground = top;
    if (!solid && (_state & Solid) != 0) _columns[static_cast<size_t>(column)].flags |= HasClosedFaces;
    if (_mass == 0 || solid) continue;
    // Ground-water voxels of the section do not count as the column's water.
    int32_t x = column & 15, z = column >> 4;
    // The layer test is made for each y because ground water may begin or end inside the section.
    for (int32_t y = top - 1; y >= top - 4; --y) {
      if (IsInGroundWaterLayer(_chunk, x, y, z)) continue;
      if (scan.waterTop == 0) scan.waterTop = y + 1;
      scan.mass += _mass;
    }
    if (_mass > FullMass) _columns[static_cast<size_t>(column)].flags |= HasOverfullWater;
  }
}

void ScanVoxel(int32_t _x, int32_t _y, int32_t _z, int32_t _mass, WaterVoxelState _state, ColumnScan& _scan,
               ColumnView& _column, const WaterDataHandle& _chunk) {
  if (IsSolid(_state)) {
    if (_scan.ground == 0) _scan.ground = _y + 1;
    return;
  }
  // Tested before the mass, so that a dry voxel with a closed face sets the flag too.
  if ((_state & Solid) != 0) _column.flags |= HasClosedFaces;
  if (_mass == 0 || IsInGroundWaterLayer(_chunk, _x, _y, _z)) return;
  if (_scan.waterTop == 0) _scan.waterTop = _y + 1;
  _scan.mass += _mass;
  if (_mass > FullMass) _column.flags |= HasOverfullWater;
}

}  // namespace

void SummarizeChunk(const WaterDataHandle& _chunk, ChunkColumns& _columns, int64_t& _activeVoxels) {
  _columns.fill(ColumnView{});
  std::array<ColumnScan, 256> scan{};
  for (int32_t section = SectionsPerChunk - 1; section >= 0; --section) {
    const int32_t* masses = _chunk.massSections[section];
    const WaterVoxelState* states = _chunk.stateSections[section];
    // Both arrays must be absent: if either exists, voxels of the section may differ.
    if (masses == nullptr && states == nullptr) {
      ScanUniformSection(section, _chunk.massSectionDefaults[section], _chunk.stateSectionDefaults[section], scan,
                         _columns, _chunk);
      continue;
    }
    // Going down from the last index keeps y from rising. Index 2600 is y 10, z 2, x 8, and so
    // column 40.
    for (int32_t index = section * VoxelsPerSection + VoxelsPerSection - 1; index >= section * VoxelsPerSection;
         --index) {
      int32_t x = index & 15, z = (index >> 4) & 15, y = index >> 8;
      size_t column = static_cast<size_t>(z * 16 + x);
      ScanVoxel(x, y, z, ReadMass(_chunk, index), ReadState(_chunk, index), scan[column], _columns[column], _chunk);
    }
  }
  std::array<int32_t, 256> active{};
  _activeVoxels = 0;
  for (int32_t word = 0; word < VoxelsPerChunk / 64; ++word) {
    // A word holds four rows of 16 columns at one y.
    for (uint64_t bits = _chunk.activeVoxels[word]; bits != 0; bits &= bits - 1) {
      // Bit 3 of word 5 is index 323: y 1 and column 67. The loop clears the lowest set bit each
      // round, so it runs once per active voxel.
      int32_t index = word * 64 + std::countr_zero(bits);
      ++active[static_cast<size_t>(index & 255)];
      ++_activeVoxels;
    }
  }
  for (int32_t column = 0; column < ColumnsPerChunk; ++column) {
    ColumnView& view = _columns[static_cast<size_t>(column)];
    const ColumnScan& found = scan[static_cast<size_t>(column)];
    const GroundWaterColumn& layer = _chunk.groundWaterColumns[column];
    view.ground = Clamped(found.ground);
    view.waterTop = Clamped(found.waterTop);
    view.mass = static_cast<uint32_t>(found.mass);
    view.activeVoxels = Clamped(active[static_cast<size_t>(column)]);
    // Without ground water both bounds stay 0, so a reader must go by the flag and not by the
    // bounds.
    if (layer.hasGroundWater != 0) {
      view.flags |= HasGroundWater;
      view.groundWaterBottom = layer.groundWaterBottom;
      view.groundWaterTop = layer.groundWaterTop;
    }
  }
}

}  // namespace voxelwater::simulator::viewer
