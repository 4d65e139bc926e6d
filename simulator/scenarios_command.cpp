// voxelwater scenarios: what is built in, and the text of each as an example.
#include <algorithm>
#include <iostream>

#include "simulator/commands.h"
#include "simulator/scenario_catalog.h"
#include "simulator/user_error.h"

namespace voxelwater::simulator {

// An empty name lists the built-in scenarios; a given one prints that scenario's text and nothing
// else, so the output can be redirected into a file and run.
int ScenariosCommand(const std::string& _name) {
  std::span<const BuiltinScenario> builtins = BuiltinScenarios();
  if (!_name.empty()) {
    auto found = std::find_if(builtins.begin(), builtins.end(),
                              [&](const BuiltinScenario& _builtin) { return _builtin.name == _name; });
    if (found == builtins.end())
      throw UserError("unknown scenario '" + _name + "'; run 'voxelwater scenarios' to list the built-in ones");
    std::cout << found->text;
    return 0;
  }
  // A first pass finds the longest name, so the descriptions line up.
  size_t width = 0;
  for (const BuiltinScenario& builtin : builtins) width = std::max(width, builtin.name.size());
  for (const BuiltinScenario& builtin : builtins) {
    // The description lives inside the TOML text, so each scenario is parsed in full just to list
    // it.
    Scenario scenario = LoadBuiltin(builtin);
    std::string name(builtin.name);
    // Pads with spaces: if the longest name has 9 letters, each name fills 11.
    name.resize(width + 2, ' ');
    std::cout << "  " << name << scenario.description << (builtin.name == DefaultScenarioName() ? " (the default)" : "")
              << '\n';
  }
  std::cout << "Run one with 'voxelwater run NAME'; print its file with 'voxelwater scenarios NAME'.\n";
  return 0;
}

}  // namespace voxelwater::simulator
