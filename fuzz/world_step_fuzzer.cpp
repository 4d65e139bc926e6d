// Differential fuzzing of whole steps: the input's bytes decode into a small world
// (a few chunks with borders and missing neighbours, solids, closed faces, sections
// of one mass, ground-water layers, masses around every threshold), which steps a
// few times in both processor builds on one worker and on several. Any difference
// between the runs, or between a run and the plain rules after a step, a failed
// step, a negative mass, or a change of total mass in a world without ground water
// is a fault (CheckWorldSteps).
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_engine.h"
#include "tests/reliability/input_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* _data, size_t _size) {
  using namespace voxelwater;
  if (std::optional<std::string> fault = reliability::CheckWorldSteps(fuzz::FuzzEngine(), {_data, _size}))
    fuzz::Fault(*fault);
  return 0;
}
