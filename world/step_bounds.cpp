// The buffer bounds of a step. Both count, per listed chunk and per horizontal
// direction, what lies on the chunk's border toward that direction, and credit it
// to the chunk beside that border, when the store holds one.
#include "world/step_bounds.h"

#include <algorithm>
#include <array>
#include <bit>

#include "engine/native_collections.h"

namespace voxelwater::world {
namespace {

/// X_NEG, X_POS, Z_NEG, Z_POS: the order of the rules' side calls.
constexpr std::array<XZOffset, 4> Directions = {WaterNeighborCacheNative::X_NEG, WaterNeighborCacheNative::X_POS,
                                                WaterNeighborCacheNative::Z_NEG, WaterNeighborCacheNative::Z_POS};
using PerDirection = std::array<int32_t, 4>;

/// A border of a chunk holds one column-layer of voxels.
constexpr int32_t BorderVoxels = ChunkSize * ChunkHeight;

/// A word of active bits covers four rows of 16 voxels along x, at one y.
constexpr uint64_t FirstOfEachRow = 0x0001000100010001ull;
constexpr uint64_t LastOfEachRow = 0x8000800080008000ull;
constexpr uint64_t FirstRow = 0x000000000000FFFFull;
constexpr uint64_t LastRow = 0xFFFF000000000000ull;
constexpr int32_t WordsPerLayer = VoxelsPerLayer / 64;

PerDirection ActiveVoxelsOnBorders(const uint64_t* _words) {
  PerDirection counts{};
  for (int32_t w = 0; w < ActiveWordsPerChunk; ++w) {
    uint64_t bits = _words[w];
    if (bits == 0) continue;
    counts[0] += std::popcount(bits & FirstOfEachRow);
    counts[1] += std::popcount(bits & LastOfEachRow);
    if (w % WordsPerLayer == 0) counts[2] += std::popcount(bits & FirstRow);
    if (w % WordsPerLayer == WordsPerLayer - 1) counts[3] += std::popcount(bits & LastRow);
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
  FlowMap flows(_chunk.flows.header);
  flows.ForEachSlot([&](int32_t _slot) { CountOnBorders(flows.KeyAt(_slot), counts); });
  const IncomingFlow* incoming = _chunk.incomingFlows.header->elements;
  for (int32_t i = 0; i < BufferCount(_chunk.incomingFlows); ++i) CountOnBorders(incoming[i].voxelIndex, counts);
  return counts;
}

template <class CountOnChunk>
ReceiverBounds CreditNeighbours(const ChunkStore& _store, std::span<const ChunkKey> _keys, CountOnChunk&& _count) {
  ReceiverBounds bounds;
  for (ChunkKey key : _keys) {
    const WaterDataHandle* chunk = _store.Find(key);
    if (chunk == nullptr) continue;
    PerDirection counts = _count(*chunk);
    for (size_t d = 0; d < Directions.size(); ++d) {
      ChunkKey neighbour = OffsetKey(key, Directions[d].x, Directions[d].z);
      if (_store.Find(neighbour) != nullptr) bounds[PackKey(neighbour)] += std::min(counts[d], BorderVoxels);
    }
  }
  return bounds;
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
