// UnsafeFixedBuffer: a fixed-capacity buffer that any number of workers append to
// at once without locks, and that one worker later drains. The count lives in the
// host-owned header, so every copy of the 16-byte value shares it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/build_namespace.h"
#include "host/decimal_text.h"
#include "host/engine_services.h"
#include "host/schedule_perturbation.h"

namespace voxelwater {

/// The host-owned shared header; the library touches only these two fields.
template <class Element>
struct UnsafeFixedBufferHeader {
  Element* elements;
  int32_t count;
};

/// The 16-byte value held in each chunk record.
template <class Element>
struct UnsafeFixedBuffer {
  UnsafeFixedBufferHeader<Element>* header;
  int32_t capacity;
  uint32_t padding;
};

/// An incomingFlows element: water sent into voxelIndex of the owning chunk.
struct IncomingFlow {
  int32_t voxelIndex;
  int32_t amount;
};
static_assert(sizeof(IncomingFlow) == 8);
static_assert(offsetof(IncomingFlow, voxelIndex) == 0);
static_assert(offsetof(IncomingFlow, amount) == 4);

static_assert(sizeof(UnsafeFixedBuffer<int32_t>) == 16);
static_assert(offsetof(UnsafeFixedBuffer<int32_t>, header) == 0);
static_assert(offsetof(UnsafeFixedBuffer<int32_t>, capacity) == 8);
static_assert(offsetof(UnsafeFixedBufferHeader<int32_t>, elements) == 0);
static_assert(offsetof(UnsafeFixedBufferHeader<int32_t>, count) == 8);
static_assert(sizeof(UnsafeFixedBuffer<IncomingFlow>) == 16);
static_assert(offsetof(UnsafeFixedBufferHeader<IncomingFlow>, count) == 8);

}  // namespace voxelwater

VOXELWATER_BEGIN

[[noreturn]] __attribute__((noinline, cold)) inline void ReportBufferFull(int32_t _index, int32_t _capacity) {
  char message[96];
  char* end = WriteText(message, "Index ");
  end = WriteDecimal(end, _index);
  end = WriteText(end, " is outside the UnsafeFixedBuffer capacity ");
  end = WriteDecimal(end, _capacity);
  *end = '\0';
  AbortJob("System.IndexOutOfRangeException", message);
}

/// Reserves the next slot by compare-and-swap on the shared count, then stores the
/// item with a plain write. A full buffer calls _beforeFailing(), which leaves the
/// caller's work as the failure must find it, then is reported; the call does not
/// return.
template <class Element, class BeforeFailing>
inline void AddThreadSafe(const UnsafeFixedBuffer<Element>& _buffer, const Element& _item,
                          BeforeFailing&& _beforeFailing) {
  int32_t* count = &_buffer.header->count;
  int32_t n = __atomic_load_n(count, __ATOMIC_RELAXED);
  for (;;) {
    if (__builtin_expect(n >= _buffer.capacity, 0)) {
      _beforeFailing();
      ReportBufferFull(n, _buffer.capacity);
    }
    PerturbSchedule(SchedulePoint::BufferAppend);
    if (__atomic_compare_exchange_n(count, &n, n + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) break;
  }
  PerturbSchedule(SchedulePoint::BufferAppend);
  _buffer.header->elements[n] = _item;
}

/// AddThreadSafe for a caller with nothing to finish before a failure.
template <class Element>
inline void AddThreadSafe(const UnsafeFixedBuffer<Element>& _buffer, const Element& _item) {
  AddThreadSafe(_buffer, _item, [] {});
}

/// Reserves _count consecutive slots in one compare-and-swap on the shared count
/// when all of them fit, and gives the first in _first; the caller then stores into
/// every one of them. When they do not fit nothing is reserved and the result is
/// false: the count never passes the capacity.
template <class Element>
inline bool TryReserveThreadSafe(const UnsafeFixedBuffer<Element>& _buffer, int32_t _count, int32_t& _first) {
  int32_t* count = &_buffer.header->count;
  int32_t n = __atomic_load_n(count, __ATOMIC_RELAXED);
  for (;;) {
    if (int64_t{n} + _count > _buffer.capacity) return false;
    PerturbSchedule(SchedulePoint::BufferAppend);
    if (__atomic_compare_exchange_n(count, &n, n + _count, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) break;
  }
  PerturbSchedule(SchedulePoint::BufferAppend);
  _first = n;
  return true;
}

/// Gives back the _count slots from _first that TryReserveThreadSafe reserved,
/// when no append came after them; false, changing nothing, when one did.
template <class Element>
inline bool TryReturnReservation(const UnsafeFixedBuffer<Element>& _buffer, int32_t _first, int32_t _count) {
  int32_t expected = _first + _count;
  return __atomic_compare_exchange_n(&_buffer.header->count, &expected, _first, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_RELAXED);
}

/// The slots left as one relaxed read shows them: others may take them meanwhile.
template <class Element>
inline int64_t RoomLeft(const UnsafeFixedBuffer<Element>& _buffer) {
  return int64_t{_buffer.capacity} - __atomic_load_n(&_buffer.header->count, __ATOMIC_RELAXED);
}

/// Drain side: the one worker that owns the buffer reads the count and empties it.
template <class Element>
inline int32_t BufferCount(const UnsafeFixedBuffer<Element>& _buffer) {
  return _buffer.header->count;
}
template <class Element>
inline void EmptyBuffer(const UnsafeFixedBuffer<Element>& _buffer) {
  _buffer.header->count = 0;
}

VOXELWATER_END
