// What the phases of one step hand each other. Each phase takes the parts it reads
// and returns the part it fills, so a step's data flow shows in the signatures.
#pragma once

#include <vector>

#include "water/chunk_key.h"
#include "water/water_chunk_stats.h"
#include "world/step_bounds.h"
#include "world/step_report.h"

namespace voxelwater::world {

/// One step's plan, filled in this order; a step that aborts leaves the later parts empty.
struct StepPlan {
  /// The job running, or whose host-side work is: what a failure of that work names.
  const char* phase = CollectChunksJob;
  /// The active set after the collection, in the world's order but for the chunks the
  /// last step applied, each at an index dealt to its worker: the flow calculation's chunks.
  std::vector<ChunkKey> listed;
  /// Per listed chunk, its active voxels near each border as the collection left them.
  std::vector<BorderActivity> activity;
  /// The chunks whose incomingFlows the calculation can append to, with the bound each was sized by.
  ReceiverBounds incomingReceivers;
  /// The flow application's chunks: the listed ones, then, in the world's order, the
  /// receivers of flows outside the active set.
  std::vector<ChunkKey> applied;
  /// The chunks whose pendingWakes the application can append to, with their bounds.
  ReceiverBounds wakeReceivers;
  /// The woken chunks, in the world's order: the chunk-set update's list.
  std::vector<ChunkKey> woken;
  /// The jobs' counters per chunk of listed, then of applied once it is known.
  std::vector<WaterChunkStats> stats;
};

}  // namespace voxelwater::world
