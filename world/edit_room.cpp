/*
 * Allocates section arrays ahead of an edit and lists the ones it made, so that destruction
 * without Keep can give them back. Box turns a voxel box into chunks and a section range for
 * Sections, which does the allocating and listing.
 */
#include "world/edit_room.h"

#include "world/chunk_memory.h"

namespace voxelwater::world {

EditRoom::~EditRoom() {
  for (const Reserved& reserved : reserved_) {
    const WaterDataHandle& chunk = world_.Handle(reserved.chunk);
    if (reserved.layer == MassesLayer) {
      SectionedLayer<int32_t> masses = MassLayer(chunk);
      masses.Fill(reserved.section, masses.Default(reserved.section));
    } else {
      SectionedLayer<WaterVoxelState> states = StateLayer(chunk);
      states.Fill(reserved.section, states.Default(reserved.section));
    }
  }
}

void EditRoom::Sections(ChunkKey _key, int32_t _first, int32_t _last, uint8_t _layers) {
  const WaterDataHandle& chunk = world_.Handle(_key);
  // Listed before each allocation, so that the one that fails is never listed.
  reserved_.reserve(reserved_.size() + 2 * static_cast<size_t>(_last - _first + 1));
  for (int32_t section = _first; section <= _last; ++section) {
    // The list already has room for two entries per section, so push_back cannot throw between an
    // allocation and its listing, which would leave an array the destructor does not know of. A
    // section for which Reserve returns false is not listed and so is never reset.
    if ((_layers & MassesLayer) != 0 && MassLayer(chunk).Reserve(section))
      reserved_.push_back({_key, section, MassesLayer});
    if ((_layers & StatesLayer) != 0 && StateLayer(chunk).Reserve(section))
      reserved_.push_back({_key, section, StatesLayer});
  }
}

void EditRoom::Box(const VoxelBox& _box, uint8_t _layers) {
  ChunkKey first = ChunkOfColumn(_box.minX, _box.minZ), last = ChunkOfColumn(_box.maxX, _box.maxZ);
  int32_t firstSection = SectionOf(VoxelIndex(0, _box.minY, 0));
  int32_t lastSection = SectionOf(VoxelIndex(15, _box.maxY, 15));
  for (int32_t x = first.x; x <= last.x; ++x)
    for (int32_t z = first.z; z <= last.z; ++z) Sections({x, z}, firstSection, lastSection, _layers);
}

int64_t VoxelsOf(const VoxelBox& _box) {
  // Both bounds are inclusive: minX 4 and maxX 4 make one column. Widening comes before the
  // subtraction, so the product is 64-bit throughout.
  return (int64_t{_box.maxX} - _box.minX + 1) * (int64_t{_box.maxY} - _box.minY + 1) *
         (int64_t{_box.maxZ} - _box.minZ + 1);
}

int32_t ChunksOf(const VoxelBox& _box) {
  ChunkKey first = ChunkOfColumn(_box.minX, _box.minZ), last = ChunkOfColumn(_box.maxX, _box.maxZ);
  return (last.x - first.x + 1) * (last.z - first.z + 1);
}

}  // namespace voxelwater::world
