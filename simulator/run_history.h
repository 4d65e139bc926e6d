// RunHistory: what each step of a run did, for the chart. Long runs keep every
// step up to a limit, then thin the record to every second, fourth, ... step,
// so memory stays bounded however long the run.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace voxelwater::simulator {

struct StepRecord {
  int64_t step;          ///< 0 is the world before the first step
  bool massKnown;        ///< whether the masses were measured after this step
  int64_t totalMass;     ///< every voxel, ground-water layers included
  int64_t freeWater;     ///< outside ground-water layers
  int64_t activeVoxels;  ///< active voxels the flow calculation visited
  int64_t flows;         ///< flows the step applied
  int64_t activeChunks;
};

/// The most records a history keeps before it thins them.
inline constexpr size_t HistoryLimit = 20'000;

class RunHistory {
 public:
  explicit RunHistory(size_t _limit = HistoryLimit) : limit(_limit) {}
  void Add(const StepRecord& _record);
  /// The run's last step, kept however the record was thinned; replaces an
  /// earlier record of the same step.
  void AddFinal(const StepRecord& _record);
  std::span<const StepRecord> Records() const { return records; }
  /// Every how many steps a record is kept now.
  int64_t Stride() const { return stride; }
  /// Goes on from the records and stride of an earlier run, kept as Records() and
  /// Stride() gave them.
  void Resume(std::vector<StepRecord> _records, int64_t _stride);

 private:
  size_t limit;
  int64_t stride = 1;
  std::vector<StepRecord> records;
};

}  // namespace voxelwater::simulator
