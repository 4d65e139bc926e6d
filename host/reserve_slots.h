// Reserving places of a shared count: the one atomic add behind the appends to
// settledChunks and the refill of a map's free list in a concurrent add.
#pragma once

#include <atomic>
#include <cstdint>

#include "host/build_namespace.h"

VOXELWATER_BEGIN

/// Takes _places consecutive places of the count _counter for the caller alone and
/// returns the first; the count may pass the places that exist, and the caller
/// checks. The same word is read and written plainly in single jobs and by the
/// host, hence an atomic reference, not an atomic object. Relaxed unless asked: the
/// places' contents are published by the job's end, not by this add.
inline int32_t ReserveSlots(int32_t& _counter, int32_t _places, std::memory_order _order = std::memory_order_relaxed) {
  return std::atomic_ref<int32_t>(_counter).fetch_add(_places, _order);
}

VOXELWATER_END
