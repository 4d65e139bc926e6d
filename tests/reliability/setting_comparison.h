// Runs one recipe under several settings of the engine (processor build, worker
// count) and looks for the faults a game cannot live with: a step that fails, a
// mass that goes negative, water appearing or vanishing in a world without ground
// water, a world that ends a step differently under another setting, and one that
// ends a step differently from the plain rules (tests/oracle/), which catches a
// rule that is wrong the same way everywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/engine.h"
#include "tests/reliability/world_recipe.h"

namespace voxelwater::reliability {

struct RunSetting {
  int32_t build;    ///< 0 baseline, 1 wide
  int32_t workers;  ///< workers of each parallel job
};

/// The first fault found, described with its step and setting; nothing when every
/// setting ran alike. Settings whose build this processor lacks are left out. The
/// engine is left in the build of the last setting run.
std::optional<std::string> FindFault(engine::Engine& _engine, const WorldRecipe& _recipe,
                                     std::span<const RunSetting> _settings);

}  // namespace voxelwater::reliability
