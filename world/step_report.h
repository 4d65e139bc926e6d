// What one step of the world reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "water/water_chunk_stats.h"

namespace voxelwater::world {

/// A job that aborted: which one, and the engine's exception report.
struct StepFailure {
  std::string job;  ///< "collect chunks", "calc flows", "apply flows" or "update chunks"
  std::string exceptionType;
  std::string message;
};

/// Wall time of each job, as the scheduling thread saw it.
struct JobTimes {
  std::chrono::nanoseconds collectChunks{};
  std::chrono::nanoseconds calcFlows{};
  std::chrono::nanoseconds applyFlows{};
  std::chrono::nanoseconds updateChunks{};
};

struct StepReport {
  JobTimes times;
  WaterChunkStats stats{};             ///< the counters of every simulated chunk, summed
  int32_t simulatedChunks = 0;         ///< chunks listed for the two parallel jobs
  int32_t activeChunks = 0;            ///< members of the active set after the step
  std::optional<StepFailure> failure;  ///< set when a job aborted; the step stopped there

  bool Succeeded() const { return !failure.has_value(); }
};

}  // namespace voxelwater::world
