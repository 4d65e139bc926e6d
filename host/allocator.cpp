// Allocation through an engine allocator handle: tracked allocation for the low
// indices, the engine's allocator table for the rest.
#include "host/allocator.h"

#include "host/build_namespace.h"
#include "host/decimal_text.h"
#include "host/engine_services.h"

namespace voxelwater {
namespace {

// Index 4 with version 1 gives 4 | 65536 = 65540, or plain 4 with IndexOnly, so allocating and
// freeing a block under different schemes can yield different labels.
int32_t LabelOf(AllocatorHandle _handle, TrackedLabel _label) {
  return _label == TrackedLabel::IndexOnly ? _handle.index : _handle.index | _handle.version << 16;
}

uint8_t Log2(int32_t _alignment) {
  // Rounds up: 64 gives 6, and so would 48.
  uint8_t log2 = 0;
  while ((1 << log2) < _alignment) ++log2;
  return log2;
}

int32_t CallTable(AllocatorHandle _handle, AllocatorBlock* _block) {
  const AllocatorTableEntry& entry = Services().allocatorTable[_handle.index];
  return entry.function(entry.state, _block);
}

}  // namespace

void ReportOutOfMemory(int64_t _bytes) {
  // Reporting needs no heap here; the longest text, with a 20-character number, takes 48 bytes
  // including its terminator.
  char message[64];
  char* end = WriteText(message, "Allocation of ");
  end = WriteDecimal(end, _bytes);
  end = WriteText(end, " bytes failed");
  *end = '\0';
  AbortJob("System.OutOfMemoryException", message);
}

void* AllocateThroughHandle(AllocatorHandle _handle, int32_t _items, int32_t _bytesPerItem, int32_t _alignment,
                            TrackedLabel _label) {
  // Widened before multiplying: 100000 items of 50000 bytes make 5000000000, beyond 32 bits.
  int64_t bytes = int64_t{_items} * _bytesPerItem;
  void* pointer;
  if (_handle.index <= LastTrackedAllocatorIndex) {
    pointer = Services().mallocTracked(bytes, _alignment, LabelOf(_handle, _label), 0);
  } else {
    AllocatorBlock block{nullptr, _items, _handle, _bytesPerItem, 0, Log2(_alignment), {}};
    CallTable(_handle, &block);
    // The table function's return value is dropped, so a null pointer left in the block is what
    // marks failure.
    pointer = block.pointer;
  }
  if (pointer == nullptr) ReportOutOfMemory(bytes);
  return pointer;
}

void FreeThroughHandle(AllocatorHandle _handle, void* _pointer, int32_t _alignment, TrackedLabel _label) {
  if (_handle.index <= LastTrackedAllocatorIndex) {
    Services().freeTracked(_pointer, LabelOf(_handle, _label));
    return;
  }
  // A free passes the pointer with 0 items, where an allocation passes null and a count. The
  // block's real size is not known here.
  AllocatorBlock block{_pointer, 0, _handle, 1, 1, Log2(_alignment), {}};
  CallTable(_handle, &block);
}

}  // namespace voxelwater
