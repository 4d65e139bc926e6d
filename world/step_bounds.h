// How many entries the jobs of one step can append to each chunk's incomingFlows
// and pendingWakes. The buffers never grow during a job, so the host sizes them
// before each job from these bounds, and a full buffer cannot happen.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>

#include "water/chunk_key.h"
#include "water/water_data_handle.h"
#include "water/water_neighbor_cache.h"

namespace voxelwater::world {

/// Per chunk that can receive entries: the most it can receive in the coming job.
using ReceiverBounds = std::unordered_map<uint64_t, int32_t>;

/// A chunk key packed into a map key, and back.
inline uint64_t PackKey(ChunkKey _key) {
  return uint64_t{static_cast<uint32_t>(_key.x)} << 32 | static_cast<uint32_t>(_key.z);
}
inline ChunkKey UnpackKey(uint64_t _packed) {
  return {static_cast<int32_t>(static_cast<uint32_t>(_packed >> 32)),
          static_cast<int32_t>(static_cast<uint32_t>(_packed))};
}

/// Before the flow calculation over _keys: the most incomingFlows entries of every
/// chunk beside a listed one.
ReceiverBounds IncomingFlowBounds(const ChunkStore& _store, std::span<const ChunkKey> _keys);
/// Before the flow application over _keys (after the calculation): the most
/// pendingWakes entries of every chunk beside a listed one.
ReceiverBounds PendingWakeBounds(const ChunkStore& _store, std::span<const ChunkKey> _keys);

}  // namespace voxelwater::world
