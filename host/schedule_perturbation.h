// The points where concurrent workers race: the map's atomic steps, the appends to
// fixed buffers and lists, the gap between a job's ranges, and a worker's arrival at a job. In the test copy of
// the library and in the stand-in engine each point asks the engine's perturbation
// service to stall the worker for a moment, as a seed chooses, so that
// interleavings a quiet machine almost never produces become common. The shipped
// library compiles every point to nothing and never asks for the service.
#pragma once

#include <cstdint>

#include "host/build_namespace.h"
#include "host/engine_services.h"

namespace voxelwater {

enum class SchedulePoint : int32_t {
  MapSlotHeld,       ///< a concurrent add holds a slot it has not yet linked or returned
  MapFreeListPop,    ///< a free-list head read, not yet taken
  MapRefillClaimed,  ///< never-used slots claimed, not yet on the claimer's free list
  MapSteal,          ///< before taking another thread's free list
  MapStolen,         ///< another thread's free list taken, its rest not yet published
  MapSlotAwaited,    ///< a concurrent add found no slot, and waits for one another thread holds
  BufferAppend,      ///< a fixed buffer's count read, or room reserved and not yet written
  ListAppend,        ///< a place in a list reserved, not yet written
  BetweenRanges,     ///< before a worker asks for its next range
  JobArrival,        ///< a worker woken for a job, before it claims its own job index
};

}  // namespace voxelwater

VOXELWATER_BEGIN

inline void PerturbSchedule([[maybe_unused]] SchedulePoint _point) {
#ifdef VOXELWATER_SCHEDULE_PERTURBATION
  Services().perturbSchedule(static_cast<int32_t>(_point));
#endif
}

VOXELWATER_END
