// Reads a scenario written in TOML into a validated Scenario. A bad scenario is
// refused as a whole with one UserError naming the file, the line and the field.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "simulator/scenario.h"

namespace voxelwater::simulator {

/// The text of a scenario and where it came from.
struct ScenarioSource {
  std::string text;
  std::string displayName;  ///< the file as messages name it
  std::string defaultName;  ///< the scenario's name when the text gives none
  /// Relative file names (heightmaps) resolve here; none for built-in scenarios.
  std::optional<std::filesystem::path> folder;
};

Scenario ParseScenario(const ScenarioSource& _source);
Scenario LoadScenarioFile(const std::filesystem::path& _path);

/// The largest step count a scenario or the command line may ask for.
inline constexpr int64_t MaxSteps = 10'000'000;
/// The largest scenario file read: far beyond any hand-written one, and refused
/// before it is parsed.
inline constexpr uint64_t MaxScenarioFileBytes = uint64_t{4} << 20;
/// The largest world a scenario may describe, in chunks along each axis.
inline constexpr int64_t MaxChunksPerAxis = 64;

}  // namespace voxelwater::simulator
