// Schedule perturbation, for tests: while started, every point where workers race
// (host/schedule_perturbation.h) may stall the thread that reaches it, by a pause,
// a yield or a sleep chosen by a seeded generator per thread. It reaches the test
// copy of the library through the engine's perturbation service, and the engine's
// own points (between a job's ranges) and host-side code directly. Process-wide,
// like the services.
#pragma once

#include <cstdint>
#include <string>

namespace voxelwater::engine {

/// The test copy of the library, beside the one FindJobLibrary() finds; built with the tests.
std::string PerturbedLibraryPath();

/// From now on, points stall as _seed chooses. Call while no job runs.
void StartSchedulePerturbation(uint64_t _seed);
/// From now on, points do nothing. Call while no job runs.
void StopSchedulePerturbation();

/// The service: stalls the calling thread at point _point, or not.
void PerturbScheduleService(int32_t _point);

}  // namespace voxelwater::engine
