// Host passes over the listed chunks, spread over the engine's workers. Such a
// pass touches memory that the jobs' workers have just written, and one thread
// spends most of its time waiting for it.
#pragma once

#include <cstdint>

#include "engine/engine.h"

namespace voxelwater::world {

namespace detail {

template <class Body>
void RunBody(void* _record, void*, void*, void* _ranges, int32_t _jobIndex) {
  const Body& body = **static_cast<const Body* const*>(_record);
  int32_t begin = 0, end = 0;
  while (engine::JobSystem::GetWorkStealingRange(_ranges, _jobIndex, &begin, &end))
    for (int32_t i = begin; i < end; ++i) body(i);
}

}  // namespace detail

/// Calls _body(i) for every i in [0, _count), on _workers of the engine's workers
/// (0: all), and returns when all calls have. Even a few items, on one worker too,
/// go to the workers: their caches hold what the calling thread would fetch from
/// another core, and the lines it touched would then move back for the next job.
/// _body must not abort: it is host code.
template <class Body>
void ForEachOnWorkers(engine::Engine& _engine, int32_t _count, int32_t _workers, const Body& _body) {
  if (_count == 0) return;
  const Body* record = &_body;
  _engine.RunParallelFor(&detail::RunBody<Body>, &record, sizeof record, -1, _count, 1, _workers);
}

}  // namespace voxelwater::world
