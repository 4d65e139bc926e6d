// The classic way such water is written, and the oracle the library is compared
// with: every chunk holds its voxels in plain arrays, every step passes over every
// voxel of every chunk with the plain rules (tests/oracle/plain_rules.h, written
// apart from the library's), and the pending changes of a step collect in one
// std::unordered_map. A voxel's settled flag is part of the rules, so each voxel
// keeps one, but there is no set of active chunks or voxels to skip by. One thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "water/chunk_key.h"
#include "water/ground_water_column.h"
#include "water/water_data_handle.h"
#include "water/water_voxel_state.h"
#include "world/world.h"
#include "world/world_position.h"

namespace voxelwater::oracle {

class DenseWater {
 public:
  /// A copy of every chunk of _world. _recordedChanges are the voxels the world has
  /// recorded as changed since its last step, all of them: they and their six
  /// neighbours become active, as the library's collection makes them.
  /// std::invalid_argument when the world holds more recorded changes than given.
  explicit DenseWater(const world::World& _world, std::span<const world::WorldPosition> _recordedChanges = {});

  /// A whole step: CalculateFlows, then ApplyFlows.
  void Step();
  /// Visits every active voxel with the plain rules and keeps the changes pending.
  void CalculateFlows();
  /// Applies the pending changes and wakes the changed voxels' neighbours.
  void ApplyFlows();
  /// The digest of every chunk's masses and active flags, as WaterDigest gives it.
  uint64_t Digest() const;

  /// Which of the library's voxels a comparison counts as active.
  enum class LibraryActivity {
    Bits,  ///< its active bits: between steps, and after its collection
    /// also the wakes queued in the pendingWakes of the chunks in its wokenChunks,
    /// which its chunk-set update sets next: after its flow application, whose
    /// wakes across borders wait there
    BitsAndQueuedWakes,
  };
  /// The first voxel, in key and index order, whose mass or active flag differs
  /// between _world and this copy, described; nothing when all agree. _world must
  /// hold the same chunks.
  std::optional<std::string> FirstDifference(const world::World& _world,
                                             LibraryActivity _activity = LibraryActivity::Bits) const;
  /// Every step visits every voxel of this many chunks.
  int64_t ChunkCount() const { return static_cast<int64_t>(chunks_.size()); }
  /// Active voxels processed by the last step.
  int64_t VoxelsProcessed() const { return voxelsProcessed_; }

 private:
  struct Chunk {
    ChunkKey key;
    std::vector<int32_t> mass;
    std::vector<WaterVoxelState> state;
    std::vector<uint8_t> active;
    std::array<GroundWaterColumn, VoxelsPerLayer> columns;
    std::array<int32_t, 9> beside;  ///< index of the chunk at (dx + 1) * 3 + dz + 1, or -1
  };
  friend class DenseStore;

  static bool Matches(const Chunk& _chunk, const WaterDataHandle& _handle, const uint64_t* _activeWords);
  void Activate(world::WorldPosition _position);
  void Apply(int32_t _chunk, int32_t _v, int32_t _change);
  void Wake(int32_t _chunk, int32_t _x, int32_t _y, int32_t _z, int32_t _dx, int32_t _dz);

  std::vector<Chunk> chunks_;  ///< ascending by key
  std::unordered_map<uint64_t, int32_t> pending_;  ///< chunk index << 16 | voxel: change
  int64_t voxelsProcessed_ = 0;
};

/// The digest of every chunk of _world: key, masses, active words, in key order.
uint64_t WaterDigest(const world::World& _world);

}  // namespace voxelwater::oracle
