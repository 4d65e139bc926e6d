// The determinism log: after each job of each step, a digest of every chunk's
// masses, active bits and pending changes. Two runs that should agree but do not
// differ somewhere in their digests; the log says after which job and in which
// chunk they first part. Written on request only (a World's options), for tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "water/chunk_key.h"
#include "water/water_data_handle.h"

namespace voxelwater::world {

/// One chunk's state after one job. The pending changes are digested in voxel
/// order, so the order in which workers appended them does not count.
struct ChunkDigests {
  int32_t step;     ///< 0 for a world's first step
  std::string job;  ///< as a StepFailure names it
  ChunkKey key;
  uint64_t masses;         ///< every voxel's mass
  uint64_t activeBits;     ///< every active word
  uint64_t flows;          ///< the flows map's entries
  uint64_t incomingFlows;  ///< the incomingFlows entries
  uint64_t pendingWakes;   ///< the pendingWakes entries
};

class DeterminismLog {
 public:
  /// Marks the start of a world's next step.
  void BeginStep() { ++step_; }
  /// Appends _chunk's digests after _job of the current step.
  void Record(const char* _job, ChunkKey _key, const WaterDataHandle& _chunk);
  const std::vector<ChunkDigests>& Entries() const { return entries_; }

 private:
  int32_t step_ = -1;
  std::vector<ChunkDigests> entries_;
};

/// Where _actual first parts from _expected, as "step 3, after apply flows, chunk
/// (0, -1): its masses differ"; nothing when they agree entry for entry.
std::optional<std::string> FirstDifference(const DeterminismLog& _expected, const DeterminismLog& _actual);

}  // namespace voxelwater::world
