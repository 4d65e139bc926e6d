// Which worker applied each chunk, so that the next step lists the chunk where
// the engine deals it to the same worker. A step's jobs run over lists of
// chunks, and the engine deals index i of a job to the same worker in every
// job of up to 65,536 indices (batch k to worker k mod participants; a longer
// job is shared out in contiguous parts, where this order gains nothing but
// changes no result either), so within a step a chunk stays on its worker. The
// next step lists the new active set: a chunk that joined or left it would shift
// every index after it, and each shifted chunk's masses, flows map and active
// words would be read from another core's cache.
#pragma once

#include <cstdint>
#include <vector>

#include "water/chunk_key.h"
#include "water/water_neighbor_cache.h"

namespace voxelwater::world {

/// The worker the engine deals index _index of a job to.
inline int32_t DealtWorker(int32_t _index, int32_t _participants, int32_t _batchSize) {
  return _index / _batchSize % _participants;
}

class DealtWorkers {
 public:
  /// Notes that the chunk in store slot _slot went to _worker.
  void Note(int32_t _slot, int32_t _worker);
  /// _keys (the listed chunks) reordered so that each noted chunk lies at an index
  /// dealt to its worker while that worker has indices left, in _keys' order; the
  /// rest fill the other indices in _keys' order. One participant takes _keys as they are.
  std::vector<ChunkKey> Order(const ChunkStore& _store, const std::vector<ChunkKey>& _keys, int32_t _participants,
                              int32_t _batchSize) const;

 private:
  std::vector<int32_t> workers_;  ///< by store slot; -1: none noted
};

}  // namespace voxelwater::world
