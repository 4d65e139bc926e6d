// Decoding bytes into a recipe, and building a recipe into a world.
#include "tests/reliability/world_recipe.h"

#include <algorithm>
#include <array>
#include <sstream>

namespace voxelwater::reliability {
namespace {

using world::World;
using world::WorldPosition;

// ByteSource::Mass picks an entry by byte modulo the length, so byte 41 gives index 1. Reordering,
// adding or removing entries makes the same fuzzer input decode into another recipe.
constexpr std::array<int32_t, 40> Thresholds = {
    0,     1,     2,     3,     4,     10,    150,   194,   195,   196,   197,   391,   1000,  4000,
    4875,  4876,  4877,  9750,  18000, 18716, 18717, 19000, 19100, 19200, 19499, 19500, 19501, 19600,
    19695, 19696, 25000, 39000, 40000, 50000, 58305, 58306, 58500, 58501, 1 << 20, LargestRecipeMass};

constexpr int32_t GridWidth = 2 * RecipeGridRadius + 1;
// 3 chunks of 16 columns make 48, which must stay within 256 because Below draws a coordinate from
// a single byte.
constexpr int32_t GridColumns = GridWidth * ChunkSize;
// Bounds the cost of building a world, however long the fuzzer's input is.
constexpr int32_t MostEdits = 32;

/// Cell 0 is the grid's corner (-1, -1); cells run along x first.
ChunkKey GridChunk(int32_t _cell) { return {_cell % GridWidth - RecipeGridRadius, _cell / GridWidth - RecipeGridRadius}; }

/// Reads the fuzzer's bytes front to back; 0 once they run out.
class ByteSource {
 public:
  explicit ByteSource(std::span<const uint8_t> _bytes) : bytes_(_bytes) {}

  bool Exhausted() const { return next_ >= bytes_.size(); }
  uint8_t Next() { return Exhausted() ? 0 : bytes_[next_++]; }
  // Takes one byte, so _bound must be from 1 to 256; above that the upper values would never come
  // up.
  int32_t Below(int32_t _bound) { return Next() % _bound; }

  /// A world column coordinate of the grid, so borders come up often.
  int32_t Column() { return Below(GridColumns) - RecipeGridRadius * ChunkSize; }
  /// Mostly near the bottom, where water meets the floor; sometimes at the top.
  int32_t Height() {
    uint8_t b = Next();
    // Bytes below 240 fall evenly on heights 0 to 23, so 50 gives 2; the 16 highest bytes are
    // heights themselves, so 250 stays 250.
    return b < 240 ? b % 24 : b;
  }
  int32_t Mass() {
    uint8_t b = Next();
    // Three quarters of the byte values choose a threshold; the rest read three more bytes for a
    // free mass.
    if (b < 192) return Thresholds[b % Thresholds.size()];
    // Separate declarations fix the order in which the bytes are read; calls to Next inside one
    // expression could run in any order. The 24 bits combined cannot be negative.
    int32_t low = Next(), middle = Next(), high = Next();
    return (low | middle << 8 | high << 16) % (LargestRecipeMass + 1);
  }
  VoxelBox Box() {
    WorldPosition from{Column(), Height(), Column()};
    // The upper corner may pass the grid or the top of the world, as in 255 + 7 = 262. Normalised
    // clamps the height, and columns without a chunk are skipped.
    WorldPosition to{from.x + Below(4), from.y + Below(8), from.z + Below(4)};
    return {from, to};
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t next_ = 0;
};

// Nine cells need nine bits, hence two bytes. Bytes 0x10, 0x00 set bit 4, and cell 4 is chunk (0,
// 0); bytes 0x00, 0x01 set bit 8, which is chunk (1, 1).
void DecodeChunks(ByteSource& _source, WorldRecipe& _recipe) {
  int32_t low = _source.Next();
  int32_t mask = low | _source.Next() << 8;
  for (int32_t cell = 0; cell < GridWidth * GridWidth; ++cell)
    if ((mask >> cell & 1) != 0) _recipe.chunks.push_back(GridChunk(cell));
  // Keeps the recipe from having no chunk when no cell bit is set, as with empty input.
  if (_recipe.chunks.empty()) _recipe.chunks.push_back({0, 0});
}

void DecodeEdit(ByteSource& _source, WorldRecipe& _recipe) {
  // Two of the six kinds are water, so it is the most frequent edit. Renumbering the cases changes
  // what existing inputs decode to.
  switch (_source.Below(6)) {
    case 0:
    case 1: {
      VoxelBox box = _source.Box();
      _recipe.water.push_back({box, _source.Mass()});
      break;
    }
    case 2: {
      VoxelBox box = _source.Box();
      _recipe.states.push_back({box, _source.Next()});
      break;
    }
    case 3: {
      VoxelBox box = _source.Box();
      // Only the two highest bits come from the input; the bits of Solid stay set.
      _recipe.states.push_back({box, static_cast<WaterVoxelState>(Solid | (_source.Next() & 0xC0))});
      break;
    }
    case 4: {
      // The chunk may be one the mask left out; BuildWorld then ignores the fill.
      ChunkKey chunk = GridChunk(_source.Below(GridWidth * GridWidth));
      int32_t section = _source.Below(SectionsPerChunk);
      _recipe.sections.push_back({chunk, section, _source.Mass()});
      break;
    }
    default: {
      int32_t x = _source.Column(), z = _source.Column(), bottom = _source.Height();
      // BuildWorld drops a band that reaches past the top of the world, so the top is cut here to
      // keep the band.
      _recipe.groundWater.push_back({x, z, bottom, std::min(bottom + _source.Below(6), ChunkHeight - 1)});
      break;
    }
  }
}

/// The box with its corners ordered and its heights inside the world.
VoxelBox Normalised(VoxelBox _box) {
  // Clamping also moves a box that lies wholly above or below the world onto its top or bottom
  // layer instead of leaving it empty.
  return {{std::min(_box.from.x, _box.to.x), std::clamp(std::min(_box.from.y, _box.to.y), 0, ChunkHeight - 1),
           std::min(_box.from.z, _box.to.z)},
          {std::max(_box.from.x, _box.to.x), std::clamp(std::max(_box.from.y, _box.to.y), 0, ChunkHeight - 1),
           std::max(_box.from.z, _box.to.z)}};
}

template <class Visit>
void ForEachVoxelInWorld(const World& _world, VoxelBox _box, Visit&& _visit) {
  VoxelBox box = Normalised(_box);
  for (int32_t x = box.from.x; x <= box.to.x; ++x)
    for (int32_t z = box.from.z; z <= box.to.z; ++z) {
      // Checked for each column because a box can cross chunk borders; one check serves all the
      // heights of the column.
      if (!_world.HasChunk(world::ChunkOfColumn(x, z))) continue;
      for (int32_t y = box.from.y; y <= box.to.y; ++y) _visit(WorldPosition{x, y, z});
    }
}

std::ostream& operator<<(std::ostream& _out, WorldPosition _p) {
  return _out << "(" << _p.x << ", " << _p.y << ", " << _p.z << ")";
}
std::ostream& operator<<(std::ostream& _out, ChunkKey _key) { return _out << "(" << _key.x << ", " << _key.z << ")"; }
std::ostream& operator<<(std::ostream& _out, VoxelBox _box) { return _out << _box.from << ".." << _box.to; }

}  // namespace

// Lists the parts in the order in which BuildWorld applies them.
std::string DescribeRecipe(const WorldRecipe& _recipe) {
  std::ostringstream text;
  text << "chunks";
  for (ChunkKey key : _recipe.chunks) text << ' ' << key;
  text << "; " << _recipe.steps << " steps\n";
  for (const SectionFill& fill : _recipe.sections)
    text << "section " << fill.section << " of " << fill.chunk << " mass " << fill.mass << '\n';
  // The base set by std::hex sticks to the stream, so without std::dec the coordinates and masses
  // that follow would print in hexadecimal.
  for (const StateBox& states : _recipe.states)
    text << "state " << states.box << " 0x" << std::hex << int32_t{states.state} << std::dec << '\n';
  for (const WaterBox& water : _recipe.water) text << "water " << water.box << " mass " << water.mass << '\n';
  for (const GroundWaterBand& band : _recipe.groundWater)
    text << "ground water (" << band.worldX << ", " << band.worldZ << ") y " << band.bottom << ".." << band.top << '\n';
  return text.str();
}

// The span views a constant that lives as long as the program, so callers may keep it, and
// iterators from separate calls belong to the same array.
std::span<const int32_t> ThresholdMasses() { return Thresholds; }

// Every input decodes: two bytes of chunks, one of steps, then edits until the bytes or MostEdits
// run out. An edit cut short is completed with zeros. Empty input gives chunk (0, 0), one step and
// no edits.
WorldRecipe DecodeRecipe(std::span<const uint8_t> _bytes) {
  ByteSource source(_bytes);
  WorldRecipe recipe;
  DecodeChunks(source, recipe);
  recipe.steps = 1 + source.Below(8);
  for (int32_t edit = 0; edit < MostEdits && !source.Exhausted(); ++edit) DecodeEdit(source, recipe);
  return recipe;
}

// Later parts overwrite earlier ones, so a water box replaces the mass of a section fill beneath
// it. The result lists the voxels passed to RecordChange, which FindFault's run gives to the plain
// rules as their starting changes; overlapping boxes list a voxel more than once. Section fills
// and states add nothing to it.
std::vector<WorldPosition> BuildWorld(const WorldRecipe& _recipe, World& _world) {
  std::vector<WorldPosition> recorded;
  auto record = [&](WorldPosition _p) {
    _world.RecordChange(_p);
    recorded.push_back(_p);
  };
  for (ChunkKey key : _recipe.chunks)
    if (!_world.HasChunk(key)) _world.AddChunk(key);
  for (const SectionFill& fill : _recipe.sections)
    if (_world.HasChunk(fill.chunk) && 0 <= fill.section && fill.section < SectionsPerChunk)
      _world.FillSectionMass(fill.chunk, fill.section, fill.mass);
  for (const StateBox& states : _recipe.states)
    ForEachVoxelInWorld(_world, states.box, [&](WorldPosition _p) { _world.SetState(_p, states.state); });
  for (const WaterBox& water : _recipe.water)
    ForEachVoxelInWorld(_world, water.box, [&](WorldPosition _p) {
      _world.SetMass(_p, water.mass);
      record(_p);
    });
  for (const GroundWaterBand& band : _recipe.groundWater) {
    // A band out of range or upside down is skipped whole, before Normalised could clamp or
    // reorder it into a different band.
    if (band.bottom < 0 || band.top >= ChunkHeight || band.bottom > band.top) continue;
    VoxelBox layer{{band.worldX, band.bottom, band.worldZ}, {band.worldX, band.top, band.worldZ}};
    ForEachVoxelInWorld(_world, layer, record);
    if (_world.HasChunk(world::ChunkOfColumn(band.worldX, band.worldZ)))
      _world.SetGroundWater(band.worldX, band.worldZ, band.bottom, band.top);
  }
  return recorded;
}

}  // namespace voxelwater::reliability
