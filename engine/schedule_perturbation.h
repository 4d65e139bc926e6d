// Schedule perturbation, for tests: while started, every point where workers race
// (host/schedule_perturbation.h) may stall the thread that reaches it, by a pause,
// a yield or a sleep chosen by a seeded generator per thread. It reaches the test
// copy of the library through the engine's perturbation service, and the engine's
// own points (between a job's ranges) and host-side code directly. Process-wide,
// like the services.
#pragma once

#include <cstdint>
#include <string>

#include "host/schedule_perturbation.h"

namespace voxelwater::engine {

/// The test copy of the library, beside the one FindJobLibrary() finds; built with the tests.
std::string PerturbedLibraryPath();

/// From now on, points stall as _seed chooses. Call while no job runs.
void StartSchedulePerturbation(uint64_t _seed);
/// From now on, points do nothing. Call while no job runs.
void StopSchedulePerturbation();

/// From now on, the first thread to reach point _held stalls there
/// until some thread reaches point _awaited, or a job ends with a failure; no other
/// point stalls. A test builds one interleaving with it, whatever the machine does.
/// A guard of ten seconds turns a protocol that never reaches _awaited into a
/// failing test rather than a hang. Call while no job runs; StopSchedulePerturbation
/// ends it.
void StartDirectedStall(SchedulePoint _held, SchedulePoint _awaited);
/// Lets a thread held by StartDirectedStall go on: the engine calls it when a job fails.
void ReleaseDirectedStall();

/// The service: stalls the calling thread at point _point, or not.
void PerturbScheduleService(int32_t _point);

}  // namespace voxelwater::engine
