/*
 * Keeps one engine in function-local statics, built on first use and replaced when the
 * implementation changes, and derives worker counts from the hardware threads.
 */
#include "bench/bench_engine.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace voxelwater::bench {

int32_t AllWorkers() { return static_cast<int32_t>(std::thread::hardware_concurrency()); }

std::vector<int32_t> WorkerCounts() {
  std::vector<int32_t> counts;
  // Strictly fewer, so the full count appears once: 8 threads give 1, 2, 4, 8.
  for (int32_t workers : {1, 2, 4, 8})
    if (workers < AllWorkers()) counts.push_back(workers);
  counts.push_back(AllWorkers());
  return counts;
}

engine::Engine& EngineFor(Implementation _implementation, int32_t _build) {
  static std::unique_ptr<engine::Engine> current;
  static Implementation running = Implementation::Library;
  if (current == nullptr || running != _implementation) {
    // Destroys the old engine before constructing its successor, so the two never coexist.
    current.reset();
    engine::EngineOptions options;
    options.workerCount = AllWorkers();
    if (_implementation == Implementation::Straightforward) options.libraryPath = VOXELWATER_STRAIGHTFORWARD_LIBRARY;
    current = std::make_unique<engine::Engine>(options);
    running = _implementation;
  }
  // Runs on every call, so changing only the build keeps the engine.
  if (current->Initialize(_build) != 0)
    throw std::runtime_error("the engine cannot run build " + std::to_string(_build) + " on this processor");
  return *current;
}

}  // namespace voxelwater::bench
