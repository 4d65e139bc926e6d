// Finds the scenario a command line names: a built-in one by name, or a file.
#pragma once

#include <string>
#include <string_view>

#include "simulator/builtin_scenarios.h"
#include "simulator/scenario.h"

namespace voxelwater::simulator {

/// The scenario `voxelwater run` uses when none is named.
std::string_view DefaultScenarioName();

Scenario LoadBuiltin(const BuiltinScenario& _builtin);

/// A name ending in .toml or holding a '/' is a file; anything else a built-in name.
Scenario ResolveScenario(const std::string& _nameOrFile);

}  // namespace voxelwater::simulator
