// Which columns' masses the steps changed, for a renderer that re-meshes only
// those. A step's flow application leaves in each chunk's flows map the changes
// it applied, until the next step empties it; right after a step they name every
// voxel whose mass the step changed.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "water/chunk_key.h"
#include "world/world.h"

namespace voxelwater::world {

/// A column of a chunk (local x, z) and the lowest and highest y whose mass changed.
struct ColumnChange {
  ChunkKey chunk;
  uint8_t x, z;
  uint8_t minY, maxY;
};

/// The columns whose masses the world's last step changed, ascending by chunk key,
/// then z, then x. A ground-water voxel that its band refilled counts as changed,
/// also when it was full already. Call right after the step.
std::vector<ColumnChange> ColumnsChangedByLastStep(const World& _world);

/// The column changes of the last steps of a world.
class ColumnChangeLog {
 public:
  /// Keeps up to _steps steps, and fewer while they hold more than _entries
  /// columns in all; the last step is always kept.
  explicit ColumnChangeLog(int32_t _steps = 64, size_t _entries = size_t{1} << 22);
  /// Appends the changes of the step after the last one appended.
  void Append(std::vector<ColumnChange> _changes);
  /// Steps appended since construction or Clear.
  int64_t StepCount() const { return stepCount_; }
  /// The first step whose changes are kept: a step after it can be asked about.
  int64_t OldestKept() const { return stepCount_ - static_cast<int64_t>(steps_.size()); }
  /// Forgets every step, as after a load.
  void Clear();
  /// Counts one more step and forgets every step's changes, the new one's too: what
  /// a step whose changes cannot be kept leaves.
  void Forget();
  /// The columns changed by the steps after step _since (OldestKept().. StepCount()),
  /// merged per column over those steps, in ColumnsChangedByLastStep's order, of the
  /// chunks _world still holds. std::out_of_range outside that range.
  std::vector<ColumnChange> Since(int64_t _since, const World& _world) const;

 private:
  int32_t maxSteps_;
  size_t maxEntries_;
  size_t entries_ = 0;
  int64_t stepCount_ = 0;
  std::deque<std::vector<ColumnChange>> steps_;
};

}  // namespace voxelwater::world
