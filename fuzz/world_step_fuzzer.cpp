// Differential fuzzing of whole steps: the input's bytes decode into a small world
// (a few chunks with borders and missing neighbours, solids, closed faces, sections
// of one mass, ground-water layers, masses around every threshold), which steps a
// few times in both processor builds on one worker and on several. Any difference
// between the runs, a failed step, a negative mass, or a change of total mass in a
// world without ground water is a fault.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_engine.h"
#include "tests/reliability/setting_comparison.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* _data, size_t _size) {
  using namespace voxelwater;
  static constexpr reliability::RunSetting Settings[] = {{0, 1}, {1, 3}, {0, 4}, {1, 1}};
  engine::Engine& engine = fuzz::FuzzEngine();
  const int64_t liveBefore = engine.LiveAllocations();
  reliability::WorldRecipe recipe = reliability::DecodeRecipe({_data, _size});
  if (std::optional<std::string> fault = reliability::FindFault(engine, recipe, Settings))
    fuzz::Fault(*fault + "\n" + reliability::DescribeRecipe(recipe));
  if (engine.LiveAllocations() != liveBefore) fuzz::Fault("the worlds left engine blocks behind");
  return 0;
}
