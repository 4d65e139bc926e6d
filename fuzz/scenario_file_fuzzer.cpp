// Scenario files as a user might write them: whatever the text, the loader either
// refuses it with one UserError or returns a scenario that builds into a world and
// steps, with its rain, without failing (CheckScenarioFile).
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_engine.h"
#include "tests/reliability/input_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* _data, size_t _size) {
  using namespace voxelwater;
  if (std::optional<std::string> fault = reliability::CheckScenarioFile(fuzz::FuzzEngine(), {_data, _size}))
    fuzz::Fault(*fault);
  return 0;
}
