#include "world/column_changes.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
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

/// The changed columns of a chunk, by z, then x.
void AppendChangedColumns(ChunkKey _key, const ColumnRanges& _ranges, std::vector<ColumnChange>& _out) {
  for (int32_t column = 0; column < VoxelsPerLayer; ++column)
    if (_ranges.Changed(column))
      _out.push_back({_key, static_cast<uint8_t>(column % ChunkSize), static_cast<uint8_t>(column / ChunkSize),
                      _ranges.minY[column], _ranges.maxY[column]});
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
  if (any) AppendChangedColumns(_key, ranges, _out);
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
  // Each step lists its columns chunk by chunk, so a chunk's ranges are looked up
  // once per step it changed in, and each column is widened in place: the cost
  // follows the entries and the chunks, with no sort over all the entries.
  std::map<ChunkKey, ColumnRanges, decltype(&KeyLess)> ranges(&KeyLess);
  for (auto step = steps_.begin() + (_since - OldestKept()); step != steps_.end(); ++step) {
    ColumnRanges* chunk = nullptr;
    for (size_t i = 0; i < step->size(); ++i) {
      const ColumnChange& change = (*step)[i];
      if (i == 0 || !KeysEqual(change.chunk, (*step)[i - 1].chunk)) chunk = &ranges[change.chunk];
      chunk->Widen(change.z * ChunkSize + change.x, change.minY, change.maxY);
    }
  }
  std::vector<ColumnChange> columns;
  for (const auto& [key, chunk] : ranges)
    if (_world.HasChunk(key)) AppendChangedColumns(key, chunk, columns);
  return columns;
}

}  // namespace voxelwater::world
