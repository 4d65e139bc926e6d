// Host passes over the listed chunks, spread over the engine's workers. Such a
// pass touches memory that the jobs' workers have just written, and one thread
// spends most of its time waiting for it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "engine/engine.h"

namespace voxelwater::world {

namespace detail {

/// A pass's body and the first allocation failure of its calls, which the
/// scheduling thread throws once every worker is done.
template <class Body>
struct HostPass {
  const Body* body;
  std::mutex lock;
  std::optional<std::string> failure;
};

template <class Body>
void RunBody(void* _record, void*, void*, void* _ranges, int32_t _jobIndex) {
  HostPass<Body>& pass = **static_cast<HostPass<Body>* const*>(_record);
  engine::HostCodeInJob hostCode;
  try {
    int32_t begin = 0, end = 0;
    while (engine::JobSystem::GetWorkStealingRange(_ranges, _jobIndex, &begin, &end))
      for (int32_t i = begin; i < end; ++i) (*pass.body)(i);
  } catch (const std::bad_alloc& _error) {
    std::lock_guard guard(pass.lock);
    if (!pass.failure) pass.failure = _error.what();
  }
}

}  // namespace detail

/// The participants of a parallel job over _batches batches: _workers of the
/// engine's workers (0: all), but no more than the batches. A participant left
/// without a batch is still woken and waited for, and the engine deals each batch
/// to the same worker either way.
inline int32_t ParticipantsFor(const engine::Engine& _engine, int32_t _workers, int32_t _batches) {
  return std::min(_workers == 0 ? _engine.WorkerCount() : _workers, std::max(_batches, 1));
}

/// Calls _body(i) for every i in [0, _count), on ParticipantsFor(_workers, _count)
/// of the engine's workers, and returns when all calls have. Even a few items, on one worker too,
/// go to the workers: their caches hold what the calling thread would fetch from
/// another core, and the lines it touched would then move back for the next job.
/// An allocation that fails in _body is thrown here, as engine::OutOfMemory, after
/// the other calls; those after it on its worker are not made.
template <class Body>
void ForEachOnWorkers(engine::Engine& _engine, int32_t _count, int32_t _workers, const Body& _body) {
  if (_count == 0) return;
  detail::HostPass<Body> pass{&_body, {}, std::nullopt};
  detail::HostPass<Body>* record = &pass;
  _engine.RunParallelFor(&detail::RunBody<Body>, &record, sizeof record, -1, _count, 1,
                         ParticipantsFor(_engine, _workers, _count));
  if (pass.failure) throw engine::OutOfMemory(*pass.failure);
}

/// The most items of a light pass (a microsecond or so each) that the calling
/// thread runs itself: waking workers and waiting for the last of them costs more
/// than fetching so few items' lines from their caches.
inline constexpr int32_t CallingThreadItems = 8;

/// ForEachOnWorkers for a light pass: a pass of up to CallingThreadItems items
/// runs on the calling thread.
template <class Body>
void ForEachLightItem(engine::Engine& _engine, int32_t _count, int32_t _workers, const Body& _body) {
  if (_count > CallingThreadItems) return ForEachOnWorkers(_engine, _count, _workers, _body);
  for (int32_t i = 0; i < _count; ++i) _body(i);
}

}  // namespace voxelwater::world
