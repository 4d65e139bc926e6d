/*
 * Tests a chunk against what a world may hold and words the first breach as a message that names
 * the place and the value. ImpossibleContent scans masses, then states, then the ground-water
 * columns, and stops at the first fault, so later ones stay unreported. An empty optional means
 * the test passed; a string is the reason for refusal.
 */
#include "world/chunk_contents.h"

#include <cstdio>

#include "world/chunk_memory.h"
#include "world/world_position.h"

namespace voxelwater::world {
namespace {

/// The state bits that close no face.
constexpr WaterVoxelState UnusedStateBits = static_cast<WaterVoxelState>(~Solid);

std::string Describe(ChunkKey _key) {
  // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on "(" + string here.
  std::string text = "(";
  text += std::to_string(_key.x);
  text += ", ";
  text += std::to_string(_key.z);
  text += ")";
  return text;
}

// Splits the index by its bits: 291 is 1 * 256 + 2 * 16 + 3, so it reads as voxel (3, 1, 2).
std::string VoxelOf(ChunkKey _key, int32_t _voxelIndex) {
  return "voxel (" + std::to_string(VoxelX(_voxelIndex)) + ", " + std::to_string(VoxelY(_voxelIndex)) + ", " +
         std::to_string(VoxelZ(_voxelIndex)) + ") of chunk " + Describe(_key);
}

std::string Hex(uint32_t _value) {
  // Room for 0x, five digits and the terminator; the state bytes passed here need two digits, and
  // snprintf would cut a longer value short.
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", _value);
  return text;
}

/// The first voxel of the layer whose value _isImpossible, and that value; for a
/// section of one value its first voxel speaks for all of it.
template <class Value, class Test>
std::optional<std::pair<int32_t, Value>> FirstImpossible(const SectionedLayer<Value>& _layer, Test&& _isImpossible) {
  for (int32_t s = 0; s < SectionsPerChunk; ++s) {
    const Value* values = _layer.Section(s);
    // A null section has no values to walk, so its default is tested once: a bad default in
    // section 3 is reported at voxel 3072.
    if (values == nullptr) {
      if (_isImpossible(_layer.Default(s))) return std::pair{s * VoxelsPerSection, _layer.Default(s)};
      continue;
    }
    for (int32_t offset = 0; offset < VoxelsPerSection; ++offset)
      if (_isImpossible(values[offset])) return std::pair{s * VoxelsPerSection + offset, values[offset]};
  }
  return std::nullopt;
}

}  // namespace

std::string DescribeChunk(ChunkKey _key) { return Describe(_key); }

std::optional<std::string> ImpossibleColumn(ChunkKey _key, const GroundWaterColumn& _column, int32_t _index) {
  std::string column = "column (" + std::to_string(_index % ChunkSize) + ", " + std::to_string(_index / ChunkSize) +
                       ") of chunk " + Describe(_key);
  std::string band = std::to_string(_column.groundWaterBottom) + ".." + std::to_string(_column.groundWaterTop);
  if (_column.hasGroundWater > 1)
    return column + " has ground-water flag " + std::to_string(_column.hasGroundWater) + "; it is 1 for a band, 0 for none";
  // An absent band has one form only, 0..0, so flag 0 with 0..12 is refused.
  if (_column.hasGroundWater == 0 && (_column.groundWaterBottom != 0 || _column.groundWaterTop != 0))
    return column + " has no ground water, yet names the band y " + band;
  // Equal ends pass: 40..40 is a band one voxel high.
  if (_column.hasGroundWater == 1 && _column.groundWaterBottom > _column.groundWaterTop)
    return column + " has the ground-water band y " + band + ", whose bottom lies above its top";
  return std::nullopt;
}

std::optional<std::string> ImpossibleContent(ChunkKey _key, const WaterDataHandle& _chunk) {
  // Only the sign is tested, so a mass above MaxCompressedMass passes.
  if (auto mass = FirstImpossible(MassLayer(_chunk), [](int32_t _mass) { return _mass < 0; }))
    return VoxelOf(_key, mass->first) + " holds the mass " + std::to_string(mass->second) + "; no mass is negative";
  // The mask is 0xC0: state 0x41 is refused and its bits are given as 0x40.
  if (auto state = FirstImpossible(StateLayer(_chunk),
                                   [](WaterVoxelState _state) { return (_state & UnusedStateBits) != 0; }))
    return VoxelOf(_key, state->first) + " has the state " + Hex(state->second) + ", whose bits " +
           Hex(state->second & UnusedStateBits) + " close no face";
  // The column pointer is read without a null test, so it must lead to all 256 entries.
  for (int32_t column = 0; column < VoxelsPerLayer; ++column)
    if (auto fault = ImpossibleColumn(_key, _chunk.groundWaterColumns[column], column)) return fault;
  return std::nullopt;
}

std::optional<std::string> ChunkOutsideWorld(ChunkKey _key) {
  if (IsWorldChunk(_key)) return std::nullopt;
  return "chunk " + Describe(_key) + " lies outside the world: chunk coordinates run from " +
         std::to_string(LowestChunkCoordinate) + " to " + std::to_string(HighestChunkCoordinate) +
         ", so that every voxel has a 32-bit world position";
}

}  // namespace voxelwater::world
