/*
 * Turns a name or path into a parsed Scenario: built-in text and files on disk both end in the
 * same parser, so both pass the same checks.
 */
#include "simulator/scenario_catalog.h"

#include "simulator/scenario_file.h"
#include "simulator/user_error.h"

namespace voxelwater::simulator {

// The first entry of the built-in list is the default, so reordering that list changes it.
std::string_view DefaultScenarioName() { return BuiltinScenarios().front().name; }

Scenario LoadBuiltin(const BuiltinScenario& _builtin) {
  std::string name(_builtin.name);
  // The absent folder is what makes ReadHeightmap refuse a built-in scenario that names an image.
  return ParseScenario({std::string(_builtin.text), "built-in " + name + ".toml", name, std::nullopt});
}

Scenario ResolveScenario(const std::string& _nameOrFile) {
  if (_nameOrFile.ends_with(".toml") || _nameOrFile.find('/') != std::string::npos)
    return LoadScenarioFile(_nameOrFile);
  for (const BuiltinScenario& builtin : BuiltinScenarios())
    if (builtin.name == _nameOrFile) return LoadBuiltin(builtin);
  throw UserError("unknown scenario '" + _nameOrFile +
                  "'; run 'voxelwater scenarios' to list the built-in ones, or name a .toml file");
}

}  // namespace voxelwater::simulator
