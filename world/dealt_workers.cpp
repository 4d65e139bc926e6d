/*
 * Lists chunks so that each lands, where possible, at an index dealt to the worker last noted for
 * its store slot. Note fills a table by slot, which Order only reads: it places the chunks with a
 * usable worker first, then fills the gaps with the others.
 */
#include "world/dealt_workers.h"

namespace voxelwater::world {

void DealtWorkers::Note(int32_t _slot, int32_t _worker) {
  auto slot = static_cast<size_t>(_slot);
  if (slot >= workers_.size()) workers_.resize(slot + 1, -1);
  workers_[slot] = _worker;
}

std::vector<ChunkKey> DealtWorkers::Order(const ChunkStore& _store, const std::vector<ChunkKey>& _keys,
                                          int32_t _participants, int32_t _batchSize) const {
  if (_participants <= 1) return _keys;
  const auto count = static_cast<int32_t>(_keys.size());
  std::vector<ChunkKey> ordered(_keys.size());
  std::vector<uint8_t> taken(_keys.size(), 0);
  std::vector<ChunkKey> rest;
  // Worker w's k-th index lies in its (k / batch)-th batch, w + that times participants.
  std::vector<int32_t> placed(static_cast<size_t>(_participants), 0);
  auto nextIndexOf = [&](int32_t _worker) {
    // With 3 participants and batches of 2, worker 1's index for k = 3 is (1 + 1 * 3) * 2 + 1 = 9,
    // in batch 4, and 4 mod 3 is 1 again.
    int32_t k = placed[static_cast<size_t>(_worker)];
    return (_worker + k / _batchSize * _participants) * _batchSize + k % _batchSize;
  };
  for (ChunkKey key : _keys) {
    int32_t slot = _store.FindSlot(key);
    int32_t worker = slot >= 0 && static_cast<size_t>(slot) < workers_.size() ? workers_[static_cast<size_t>(slot)] : -1;
    int32_t at = worker >= 0 && worker < _participants ? nextIndexOf(worker) : count;
    if (at < count) {
      ++placed[static_cast<size_t>(worker)];
      ordered[static_cast<size_t>(at)] = key;
      taken[static_cast<size_t>(at)] = 1;
    } else {
      rest.push_back(key);
    }
  }
  // Each key took one index or went to rest, so the gaps and rest are equal in number.
  auto next = rest.begin();
  for (size_t at = 0; at < ordered.size(); ++at)
    if (taken[at] == 0) ordered[at] = *next++;
  return ordered;
}

}  // namespace voxelwater::world
