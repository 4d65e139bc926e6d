// Engine allocator handles, the allocator table and allocation through a handle.
#pragma once

#include <cstddef>
#include <cstdint>

namespace voxelwater {

/// A 16-bit index and a 16-bit version naming an engine allocator.
struct AllocatorHandle {
  uint16_t index;
  uint16_t version;
};
static_assert(sizeof(AllocatorHandle) == 4);
static_assert(offsetof(AllocatorHandle, index) == 0);
static_assert(offsetof(AllocatorHandle, version) == 2);

/// Handles at or below this index allocate through MallocTracked; above it, the table.
inline constexpr uint16_t LastTrackedAllocatorIndex = 63;
/// The engine's per-frame allocator label; released at the end of each frame.
inline constexpr int32_t TempAllocatorLabel = 2;

/// The request a table allocator receives.
struct AllocatorBlock {
  void* pointer;
  int32_t items;
  AllocatorHandle handle;
  int32_t bytesPerItem;
  int32_t allocatedItems;
  uint8_t log2Alignment;
  uint8_t zero[7];
};
static_assert(sizeof(AllocatorBlock) == 32);
static_assert(offsetof(AllocatorBlock, pointer) == 0);
static_assert(offsetof(AllocatorBlock, items) == 8);
static_assert(offsetof(AllocatorBlock, handle) == 12);
static_assert(offsetof(AllocatorBlock, bytesPerItem) == 16);
static_assert(offsetof(AllocatorBlock, allocatedItems) == 20);
static_assert(offsetof(AllocatorBlock, log2Alignment) == 24);

/// A table allocator; the library ignores its result.
using AllocatorFn = int32_t (*)(void* state, AllocatorBlock* block);

struct AllocatorTableEntry {
  AllocatorFn function;
  void* state;
};
static_assert(sizeof(AllocatorTableEntry) == 16);
static_assert(offsetof(AllocatorTableEntry, function) == 0);
static_assert(offsetof(AllocatorTableEntry, state) == 8);

inline constexpr uint32_t AllocatorTableEntries = 32768;
inline constexpr uint32_t AllocatorTableBytes = AllocatorTableEntries * sizeof(AllocatorTableEntry);
inline constexpr uint32_t AllocatorTableAlignment = 16;
/// The 16 key bytes of the table's shared memory block (ASCII, no terminator).
inline constexpr char AllocatorTableKey[17] = "voxelwater.alloc";

/// How a tracked (index <= 63) handle becomes a MallocTracked label.
enum class TrackedLabel {
  IndexAndVersion,  ///< index | version << 16: collections
  IndexOnly,        ///< the index alone: mass sections
};

/// Allocates items * bytesPerItem bytes through the handle's allocator. A null
/// result is reported as "System.OutOfMemoryException" and does not return.
void* AllocateThroughHandle(AllocatorHandle handle, int32_t items, int32_t bytesPerItem, int32_t alignment,
                            TrackedLabel label);
/// Reports "System.OutOfMemoryException" naming the size; does not return.
[[noreturn]] void ReportOutOfMemory(int64_t _bytes);
/// Frees a block of AllocateThroughHandle with the same handle and label scheme.
void FreeThroughHandle(AllocatorHandle handle, void* pointer, int32_t alignment, TrackedLabel label);

}  // namespace voxelwater
