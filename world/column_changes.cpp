#include "world/column_changes.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "engine/native_collections.h"
#include "world/key_order.h"

namespace voxelwater::world {
namespace {

/// The y range of each column of one chunk; min above max marks an unchanged column.
struct ColumnRanges {
  uint8_t minY[VoxelsPerLayer];
  uint8_t maxY[VoxelsPerLayer];

  ColumnRanges() {
    std::fill_n(minY, VoxelsPerLayer, uint8_t{255});
    std::fill_n(maxY, VoxelsPerLayer, uint8_t{0});
  }
  void Widen(int32_t _column, uint8_t _low, uint8_t _high) {
    minY[_column] = std::min(minY[_column], _low);
    maxY[_column] = std::max(maxY[_column], _high);
  }
  bool Changed(int32_t _column) const { return minY[_column] <= maxY[_column]; }
};

bool InBand(const GroundWaterColumn& _column, int32_t _y) {
  return _column.hasGroundWater != 0 && _column.groundWaterBottom <= _y && _y <= _column.groundWaterTop;
}

/// The columns of a chunk whose flows map holds a change of its masses.
void ChangedColumnsOf(ChunkKey _key, const WaterDataHandle& _chunk, std::vector<ColumnChange>& _out) {
  ColumnRanges ranges;
  bool any = false;
  FlowMap(_chunk.flows.header).ForEachEntry([&](int32_t _voxel, int32_t _change) {
    int32_t column = ColumnIndex(_voxel);
    int32_t y = VoxelY(_voxel);
    // A band voxel's entry becomes its mass, so even a zero entry rewrites it.
    if (_change == 0 && !InBand(_chunk.groundWaterColumns[column], y)) return;
    ranges.Widen(column, static_cast<uint8_t>(y), static_cast<uint8_t>(y));
    any = true;
  });
  if (!any) return;
  for (int32_t column = 0; column < VoxelsPerLayer; ++column)
    if (ranges.Changed(column))
      _out.push_back({_key, static_cast<uint8_t>(column % ChunkSize), static_cast<uint8_t>(column / ChunkSize),
                      ranges.minY[column], ranges.maxY[column]});
}

bool ColumnLess(const ColumnChange& _a, const ColumnChange& _b) {
  if (_a.chunk.x != _b.chunk.x || _a.chunk.z != _b.chunk.z) return KeyLess(_a.chunk, _b.chunk);
  return std::tie(_a.z, _a.x) < std::tie(_b.z, _b.x);
}

bool SameColumn(const ColumnChange& _a, const ColumnChange& _b) {
  return _a.chunk.x == _b.chunk.x && _a.chunk.z == _b.chunk.z && _a.x == _b.x && _a.z == _b.z;
}

}  // namespace

std::vector<ColumnChange> ColumnsChangedByLastStep(const World& _world) {
  std::vector<ChunkKey> chunks = _world.SimulatedChunks();
  std::sort(chunks.begin(), chunks.end(), KeyLess);
  std::vector<ColumnChange> changes;
  for (ChunkKey key : chunks)
    if (_world.HasChunk(key)) ChangedColumnsOf(key, _world.Handle(key), changes);
  return changes;
}

ColumnChangeLog::ColumnChangeLog(int32_t _steps, size_t _entries) : maxSteps_(_steps), maxEntries_(_entries) {}

void ColumnChangeLog::Append(std::vector<ColumnChange> _changes) {
  entries_ += _changes.size();
  steps_.push_back(std::move(_changes));
  ++stepCount_;
  while (steps_.size() > 1 && (steps_.size() > static_cast<size_t>(maxSteps_) || entries_ > maxEntries_)) {
    entries_ -= steps_.front().size();
    steps_.pop_front();
  }
}

void ColumnChangeLog::Clear() {
  steps_.clear();
  entries_ = 0;
  stepCount_ = 0;
}

void ColumnChangeLog::Forget() {
  steps_.clear();
  entries_ = 0;
  ++stepCount_;
}

std::vector<ColumnChange> ColumnChangeLog::Since(int64_t _since, const World& _world) const {
  if (_since < OldestKept() || _since > stepCount_)
    throw std::out_of_range("step " + std::to_string(_since) + " lies outside the steps whose changes are kept, " +
                            std::to_string(OldestKept()) + ".." + std::to_string(stepCount_));
  auto first = steps_.begin() + (_since - OldestKept());
  std::vector<ColumnChange> merged;
  for (auto step = first; step != steps_.end(); ++step)
    for (const ColumnChange& change : *step)
      if (_world.HasChunk(change.chunk)) merged.push_back(change);
  // Each step lists a column once, in order; only a span of steps needs sorting.
  if (steps_.end() - first > 1) std::stable_sort(merged.begin(), merged.end(), ColumnLess);
  std::vector<ColumnChange> columns;
  for (const ColumnChange& change : merged) {
    if (!columns.empty() && SameColumn(columns.back(), change)) {
      columns.back().minY = std::min(columns.back().minY, change.minY);
      columns.back().maxY = std::max(columns.back().maxY, change.maxY);
    } else {
      columns.push_back(change);
    }
  }
  return columns;
}

}  // namespace voxelwater::world
