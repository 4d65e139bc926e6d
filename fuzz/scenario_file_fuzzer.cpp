// Scenario files as a user might write them: whatever the text, the loader either
// refuses it with one UserError or returns a scenario that builds into a world and
// steps, with its rain, without failing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/fuzz_engine.h"
#include "simulator/scenario_file.h"
#include "simulator/scenario_world.h"
#include "simulator/user_error.h"

namespace voxelwater::fuzz {
namespace {

/// Building and stepping is for small worlds; larger ones are only parsed.
constexpr int32_t MostChunksBuilt = 4;
constexpr int32_t StepsRun = 2;

void BuildAndStep(const simulator::Scenario& _scenario) {
  world::World world(FuzzEngine());
  simulator::BuildWorld(_scenario, world);
  std::optional<simulator::RainMaker> rain;
  if (_scenario.rain) rain.emplace(*_scenario.rain, simulator::DefaultRainHeight(_scenario));
  for (int32_t step = 0; step < StepsRun; ++step) {
    if (rain) rain->Drop(world);
    world::StepReport report = world.Step();
    if (!report.Succeeded()) Fault("a scenario's world failed to step: " + report.failure->message);
  }
}

}  // namespace
}  // namespace voxelwater::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* _data, size_t _size) {
  using namespace voxelwater;
  simulator::ScenarioSource source{std::string(reinterpret_cast<const char*>(_data), _size), "fuzzed.toml", "fuzzed",
                                   std::nullopt};
  simulator::Scenario scenario;
  try {
    scenario = simulator::ParseScenario(source);
  } catch (const simulator::UserError&) {
    return 0;
  }
  if (scenario.chunksX * scenario.chunksZ <= fuzz::MostChunksBuilt) fuzz::BuildAndStep(scenario);
  return 0;
}
