// The buffer bounds of a step. Both count, per listed chunk and per horizontal
// direction, what lies on the chunk's border toward that direction, and credit it
// to the chunk beside that border, when the store holds one.
#include "world/step_bounds.h"

#include <algorithm>
#include <array>
#include <bit>
#include <functional>

#include "engine/native_collections.h"

namespace voxelwater::world {
namespace {

/// X_NEG, X_POS, Z_NEG, Z_POS: the order of the rules' side calls.
constexpr std::array<XZOffset, 4> Directions = {WaterNeighborCacheNative::X_NEG, WaterNeighborCacheNative::X_POS,
                                                WaterNeighborCacheNative::Z_NEG, WaterNeighborCacheNative::Z_POS};
using PerDirection = std::array<int32_t, 4>;

/// A border of a chunk holds one column-layer of voxels.
constexpr int32_t BorderVoxels = ChunkSize * ChunkHeight;

/// A word of active bits covers four rows of 16 voxels along x, at one y; the four
/// words of a layer run from the row at z = 0 to the row at z = 15.
constexpr uint64_t FirstOfEachRow = 0x0001000100010001ull;
constexpr uint64_t FirstRow = 0x000000000000FFFFull;
constexpr uint64_t LastRow = 0xFFFF000000000000ull;
constexpr int32_t WordsPerLayer = VoxelsPerLayer / 64;

/// The four 16-bit lanes of _lanes added up.
int32_t SumOfLanes(uint64_t _lanes) { return static_cast<int32_t>((_lanes * FirstOfEachRow) >> 48); }

PerDirection ActiveVoxelsOnBorders(const uint64_t* _words) {
  // One 16-bit lane per row gathers the row's first (or last) bit of every word:
  // at most 1024 in a lane and 4096 in all four, so no lane carries into the next.
  uint64_t rowStarts = 0, rowEnds = 0;
  for (int32_t w = 0; w < ActiveWordsPerChunk; ++w) {
    rowStarts += _words[w] & FirstOfEachRow;
    rowEnds += (_words[w] >> (ChunkSize - 1)) & FirstOfEachRow;
  }
  PerDirection counts{SumOfLanes(rowStarts), SumOfLanes(rowEnds), 0, 0};
  for (int32_t w = 0; w < ActiveWordsPerChunk; w += WordsPerLayer) {
    if (uint64_t first = _words[w] & FirstRow) counts[2] += std::popcount(first);
    if (uint64_t last = _words[w + WordsPerLayer - 1] & LastRow) counts[3] += std::popcount(last);
  }
  return counts;
}

void CountOnBorders(int32_t _voxelIndex, PerDirection& _counts) {
  int32_t x = VoxelX(_voxelIndex), z = VoxelZ(_voxelIndex);
  _counts[0] += x == 0;
  _counts[1] += x == ChunkSize - 1;
  _counts[2] += z == 0;
  _counts[3] += z == ChunkSize - 1;
}

PerDirection EntriesOnBorders(const WaterDataHandle& _chunk) {
  PerDirection counts{};
  // Between two emptyings a flows map is only added to, so its entries are the
  // slots below UsedSlots, and its buckets need no walk.
  FlowMap flows(_chunk.flows.header);
  for (int32_t slot = 0; slot < flows.UsedSlots(); ++slot) CountOnBorders(flows.KeyAt(slot), counts);
  const IncomingFlow* incoming = _chunk.incomingFlows.header->elements;
  for (int32_t i = 0; i < BufferCount(_chunk.incomingFlows); ++i) CountOnBorders(incoming[i].voxelIndex, counts);
  return counts;
}

/// One element per receiver, with its credits added up.
ReceiverBounds MergedByReceiver(ReceiverBounds _credits) {
  std::sort(_credits.begin(), _credits.end(), [](const ReceiverBound& _a, const ReceiverBound& _b) {
    return std::less<const WaterDataHandle*>()(_a.chunk, _b.chunk);
  });
  ReceiverBounds merged;
  for (const ReceiverBound& credit : _credits) {
    if (!merged.empty() && merged.back().chunk == credit.chunk)
      merged.back().bound += credit.bound;
    else
      merged.push_back(credit);
  }
  return merged;
}

template <class CountOnChunk>
ReceiverBounds CreditNeighbours(const ChunkStore& _store, std::span<const ChunkKey> _keys, CountOnChunk&& _count) {
  ReceiverBounds credits;
  for (ChunkKey key : _keys) {
    const WaterDataHandle* chunk = _store.Find(key);
    if (chunk == nullptr) continue;
    PerDirection counts = _count(*chunk);
    for (size_t d = 0; d < Directions.size(); ++d) {
      if (counts[d] == 0) continue;
      ChunkKey neighbour = OffsetKey(key, Directions[d].x, Directions[d].z);
      if (WaterDataHandle* receiver = _store.Find(neighbour))
        credits.push_back({neighbour, receiver, std::min(counts[d], BorderVoxels)});
    }
  }
  return MergedByReceiver(std::move(credits));
}

}  // namespace

ReceiverBounds IncomingFlowBounds(const ChunkStore& _store, std::span<const ChunkKey> _keys) {
  // Only an active voxel calls a rule, and it makes at most one side call per
  // direction (the open path and the ground-water path exclude each other, and
  // each calls its side rule once for each of the four directions). A side flow
  // leaves the chunk only from the border toward its direction. The calculation
  // only clears active bits, so the bits as the collection left them bound it.
  return CreditNeighbours(_store, _keys,
                          [](const WaterDataHandle& _chunk) { return ActiveVoxelsOnBorders(_chunk.activeVoxels); });
}

ReceiverBounds PendingWakeBounds(const ChunkStore& _store, std::span<const ChunkKey> _keys) {
  // Applying one flows entry wakes each horizontal neighbour once, and only a
  // voxel on a border has its neighbour in the chunk beside it. The entries at
  // application time are the flows entries plus the voxels merged in from
  // incomingFlows, so counting both (a voxel possibly twice) bounds the wakes.
  return CreditNeighbours(_store, _keys, EntriesOnBorders);
}

}  // namespace voxelwater::world
