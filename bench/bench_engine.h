// The one engine of the benchmark program, running either the library or the
// straightforward jobs behind the same boundary. Asking for the other one
// replaces the engine, so no world may outlive the measurement that made it.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/engine.h"

namespace voxelwater::bench {

enum class Implementation { Library, Straightforward };

/// The engine with every hardware thread as a worker, running _implementation,
/// initialised for _build (0 baseline, 1 wide).
engine::Engine& EngineFor(Implementation _implementation, int32_t _build);

/// The number of workers of that engine.
int32_t AllWorkers();

/// The worker counts measured: 1, 2, 4 and 8 where fewer than all, then all.
std::vector<int32_t> WorkerCounts();

}  // namespace voxelwater::bench
