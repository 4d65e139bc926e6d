// What one step of the world reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "water/water_chunk_stats.h"

namespace voxelwater::world {

/// The jobs of a step as reports, checks and logs name them.
inline constexpr const char* CollectChunksJob = "collect chunks";
inline constexpr const char* CalcFlowsJob = "calc flows";
inline constexpr const char* ApplyFlowsJob = "apply flows";
inline constexpr const char* UpdateChunksJob = "update chunks";

/// A job that aborted: which one, and the engine's exception report.
struct StepFailure {
  std::string job;  ///< one of the four names above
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

/// The jobs' per-chunk counters summed over a step's chunks: in 64 bits, since a
/// large world's step can count more flows and wakes than 32 bits hold.
struct StepCounts {
  int64_t chunksProcessed = 0;
  int64_t chunksWithActiveVoxels = 0;
  int64_t flowCount = 0;
  int64_t voxelsProcessed = 0;
  int64_t voxelsDeactivated = 0;
  int64_t voxelsWoken = 0;

  void Add(const WaterChunkStats& _chunk) {
    chunksProcessed += _chunk.chunksProcessed;
    chunksWithActiveVoxels += _chunk.chunksWithActiveVoxels;
    flowCount += _chunk.flowCount;
    voxelsProcessed += _chunk.voxelsProcessed;
    voxelsDeactivated += _chunk.voxelsDeactivated;
    voxelsWoken += _chunk.voxelsWoken;
  }
};

struct StepReport {
  JobTimes times;
  StepCounts stats;                    ///< the counters of every simulated chunk, summed
  int64_t simulatedChunks = 0;         ///< chunks listed for the two parallel jobs
  int64_t activeChunks = 0;            ///< members of the active set after the step
  std::optional<StepFailure> failure;  ///< set when a job aborted; the step stopped there

  bool Succeeded() const { return !failure.has_value(); }
};

}  // namespace voxelwater::world
