// How many entries the jobs of one step can append to each chunk's incomingFlows
// and pendingWakes. The buffers never grow during a job, so the host sizes them
// before each job from these bounds, and a full buffer cannot happen.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "water/chunk_key.h"
#include "water/water_data_handle.h"
#include "water/water_neighbor_cache.h"

namespace voxelwater::world {

/// What a listed chunk can send across each of its borders, in the order of the
/// rules' side calls: X_NEG, X_POS, Z_NEG, Z_POS.
using BorderCounts = std::array<int32_t, 4>;

/// A listed chunk's active voxels toward each border, counted once before the
/// flow calculation: both jobs' bounds follow from them.
struct BorderActivity {
  BorderCounts onBorder{};      ///< in the column layer on the border
  BorderCounts besideBorder{};  ///< in the column layer one step in from it
  int32_t inChunk = 0;          ///< in the whole chunk, which the flows map is sized from
};

BorderActivity ActiveVoxelsNearBorders(const WaterDataHandle& _chunk);
/// The most incomingFlows entries the flow calculation can send across each border.
BorderCounts SendBounds(const BorderActivity& _activity);
/// The most pendingWakes entries the flow application can send across each border,
/// once the calculation has left _entries in the chunk's flows map and _incoming
/// in its incomingFlows.
BorderCounts WakeBounds(const BorderActivity& _activity, int32_t _entries, int32_t _incoming);

/// A chunk that can receive entries in the coming job, and the most it can receive.
struct ReceiverBound {
  ChunkKey key;
  WaterDataHandle* chunk;  ///< the handle in the store
  int32_t storeSlot;       ///< the handle's slot in the store
  int32_t bound;
};

/// One element per chunk that can receive anything, in the order of first credit.
using ReceiverBounds = std::vector<ReceiverBound>;

/// Where a receiver's place in the list being built waits, per slot of the store:
/// 0 for a chunk not listed yet, else its place plus one; all 0 between builds.
using ReceiverPlaces = std::vector<int32_t>;

/// Replaces _receivers by the count of _keys[i] across each border, _counts[i],
/// credited to the chunk beside that border when the store holds one.
void CreditNeighbours(const ChunkStore& _store, std::span<const ChunkKey> _keys, std::span<const BorderCounts> _counts,
                      ReceiverPlaces& _places, ReceiverBounds& _receivers);

}  // namespace voxelwater::world
