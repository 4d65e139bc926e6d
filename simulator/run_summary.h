// What a run did, told as text for people or as one JSON object for scripts.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace voxelwater::simulator {

/// Seconds each job took over the whole run.
struct JobSeconds {
  double collectChunks = 0;
  double calcFlows = 0;
  double applyFlows = 0;
  double updateChunks = 0;
};

/// Whether the water outside ground-water layers was kept.
enum class Conservation {
  Kept,       ///< end = start + rain
  Broken,     ///< end differs, in a world where nothing may create or remove water
  Unchecked,  ///< ground-water layers add and remove water, so no balance holds
};

struct RunSummary {
  std::string scenario;
  int32_t threads = 0;
  std::string build;
  int64_t steps = 0;
  double wallSeconds = 0;  ///< the whole run, pictures and saving included
  double stepSeconds = 0;  ///< inside the steps (and the rain before each)
  JobSeconds jobs;
  int64_t voxelsVisited = 0;
  int64_t flows = 0;
  int64_t chunks = 0;
  int64_t waterAtStart = 0;  ///< outside ground-water layers
  int64_t waterAtEnd = 0;
  int64_t rainAdded = 0;
  bool hasGroundWater = false;
  bool settled = false;
  int64_t activeChunksAtEnd = 0;
  bool interrupted = false;
  uint64_t digest = 0;
  std::vector<std::string> pictures;
  std::optional<std::string> savedTo;

  Conservation Balance() const;
};

std::string DigestText(uint64_t _digest);
std::string SummaryText(const RunSummary& _summary);
nlohmann::ordered_json SummaryJson(const RunSummary& _summary);

}  // namespace voxelwater::simulator
