// How many entries the jobs of one step can append to each chunk's incomingFlows
// and pendingWakes. The buffers never grow during a job, so the host sizes them
// before each job from these bounds, and a full buffer cannot happen.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "water/chunk_key.h"
#include "water/water_data_handle.h"
#include "water/water_neighbor_cache.h"

namespace voxelwater::world {

/// A chunk that can receive entries in the coming job, and the most it can receive.
struct ReceiverBound {
  ChunkKey key;
  WaterDataHandle* chunk;  ///< the handle in the store
  int32_t bound;
};

/// One element per chunk that can receive anything, in no particular order.
using ReceiverBounds = std::vector<ReceiverBound>;

/// Before the flow calculation over _keys: the most incomingFlows entries of every
/// chunk beside a listed one.
ReceiverBounds IncomingFlowBounds(const ChunkStore& _store, std::span<const ChunkKey> _keys);
/// Before the flow application over _keys (after the calculation): the most
/// pendingWakes entries of every chunk beside a listed one.
ReceiverBounds PendingWakeBounds(const ChunkStore& _store, std::span<const ChunkKey> _keys);

}  // namespace voxelwater::world
