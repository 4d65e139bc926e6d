// The scenarios shipped inside the program: the TOML files of scenarios/,
// embedded at build time so the program runs from any folder.
#pragma once

#include <span>
#include <string_view>

namespace voxelwater::simulator {

struct BuiltinScenario {
  std::string_view name;  ///< the file name without .toml
  std::string_view text;
};

/// In the order `voxelwater scenarios` lists them; the first is the default.
std::span<const BuiltinScenario> BuiltinScenarios();

}  // namespace voxelwater::simulator
