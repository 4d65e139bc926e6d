// The step fuzzer on the test copy of the library, with the schedule perturbed:
// each input steps under a perturbation seeded by its own bytes, so the rare
// interleavings of a loaded machine come up in every run. A fault is reported as
// the plain step fuzzer reports it; replaying the input replays its seed, though
// not the exact timing.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "engine/schedule_perturbation.h"
#include "fuzz/fuzz_engine.h"
#include "tests/reliability/input_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* _data, size_t _size) {
  using namespace voxelwater;
  engine::Engine& engine = fuzz::FuzzEngine(engine::PerturbedLibraryPath());
  engine::StartSchedulePerturbation(
      std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(_data), _size)));
  std::optional<std::string> fault = reliability::CheckWorldSteps(engine, {_data, _size});
  engine::StopSchedulePerturbation();
  if (fault) fuzz::Fault(*fault);
  return 0;
}
