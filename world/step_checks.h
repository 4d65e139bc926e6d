// The validation layer: the invariants that the host's sizing and the jobs'
// lock-free appends rely on, checked by the host after each job of a step when
// validation is on. A broken one stops the process with a message that names the
// job, the chunk and the invariant; the checks never run inside the library.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/engine_hash_map.h"
#include "host/native_list.h"
#include "water/chunk_key.h"
#include "water/water_neighbor_cache.h"
#include "world/key_order.h"
#include "world/step_bounds.h"

namespace voxelwater::world {

/// Whether a World checks its steps unless its options say otherwise: builds
/// configured with VOXELWATER_VALIDATE do.
#ifdef VOXELWATER_VALIDATE
inline constexpr bool ValidateStepsByDefault = true;
#else
inline constexpr bool ValidateStepsByDefault = false;
#endif

/// The world's collections as the jobs see them.
struct StepCollections {
  EngineHashMapField chunks;
  EngineHashMapField activeChunks;
  EngineHashMapField changedChunks;
  EngineHashMapField changedVoxels;
  EngineHashMapField wokenChunks;
  const NativeListHeader<ChunkKey>* settledChunks;
  int32_t threadIndexCount;
};

/// Between any two jobs: every map's slots (the chunk store's, the sets', the change
/// records', each chunk's flows map's) are listed exactly once; every key of the
/// sets, the change records and settledChunks is a chunk of the store; settledChunks
/// lies within its capacity.
std::optional<std::string> CollectionFault(const StepCollections& _collections);
/// As the calculation starts: every chunk's flows map is empty, and so is every
/// chunk's incomingFlows, whose room is its bound alone.
std::optional<std::string> FlowsNotEmptyFault(const EngineHashMapField& _chunks);
/// Every chunk's incomingFlows holds at most the bound it was sized by in
/// _receivers (none when it is not there); an empty _receivers: holds nothing.
std::optional<std::string> IncomingFlowsFault(const EngineHashMapField& _chunks, const ReceiverBounds& _receivers);
/// As IncomingFlowsFault, for pendingWakes.
std::optional<std::string> PendingWakesFault(const EngineHashMapField& _chunks, const ReceiverBounds& _receivers);

/// The changes the collection turns into active voxels: those recorded under a key
/// of changedChunks that the store holds. Read before the job, which empties the records.
std::vector<ChangedVoxel> ChangesToCollect(const StepCollections& _collections);
/// After the collection: every voxel of _changes is active, and so are its six
/// neighbours, across a border too where the chunk beside exists.
std::optional<std::string> AsleepAfterCollectionFault(const EngineHashMapField& _chunks,
                                                      std::span<const ChangedVoxel> _changes);
/// After the application, whose flows entries stay until the next step: every voxel
/// whose entry the job applied (a ground-water layer voxel's always, another's when
/// it is not 0) is active, and so are its six neighbours, or, across a border, the
/// neighbour is queued in the pendingWakes of the chunk beside and that chunk is in
/// _wokenChunks, which the chunk-set update turns into active bits.
std::optional<std::string> AsleepAfterApplicationFault(const EngineHashMapField& _chunks,
                                                       const EngineHashMapField& _wokenChunks);

/// Prints "voxelwater validation: <_moment>: <_fault>" to stderr and aborts;
/// _moment names the job, as in "after apply flows".
[[noreturn]] void StopOnBrokenInvariant(const std::string& _moment, const std::string& _fault);

}  // namespace voxelwater::world
