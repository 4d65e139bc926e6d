// Room for an edit, taken before the edit writes anything: the change records of
// every voxel it may record and an array for every section of its region it may
// write. An edit that runs out of memory then fails (std::bad_alloc) while the
// world is still as it was, instead of half way through.
#pragma once

#include <cstdint>
#include <vector>

#include "water/chunk_key.h"
#include "world/world.h"
#include "world/world_edits.h"

namespace voxelwater::world {

/// The layers of a chunk an edit writes.
enum EditLayers : uint8_t { MassesLayer = 1, StatesLayer = 2 };

class EditRoom {
 public:
  explicit EditRoom(World& _world) : world_(_world) {}
  /// Unless kept, frees again the section arrays it allocated: they hold their
  /// sections' defaults still, so the world reads as before.
  ~EditRoom();
  EditRoom(const EditRoom&) = delete;
  EditRoom& operator=(const EditRoom&) = delete;

  /// Room in the change records for _voxels changes in _chunks chunks.
  void Changes(int64_t _voxels, int32_t _chunks) { world_.ReserveChanges(_voxels, _chunks); }
  /// Arrays for sections _first.._last of the chunk's _layers.
  void Sections(ChunkKey _key, int32_t _first, int32_t _last, uint8_t _layers);
  /// Arrays for every section of _layers that the box reaches, in every chunk it reaches.
  void Box(const VoxelBox& _box, uint8_t _layers);
  /// The edit wrote: the arrays stay.
  void Keep() { reserved_.clear(); }

 private:
  struct Reserved {
    ChunkKey chunk;
    int32_t section;
    uint8_t layer;
  };
  World& world_;
  std::vector<Reserved> reserved_;
};

/// Voxels of the box, as a count of change records.
int64_t VoxelsOf(const VoxelBox& _box);
/// Chunks the box reaches.
int32_t ChunksOf(const VoxelBox& _box);

}  // namespace voxelwater::world
