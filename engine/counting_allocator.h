// A table allocator (an entry at index 64 or above of the allocator table) that
// really allocates and frees, and counts what it is asked, so that tests can see
// exactly which blocks the library hands a table allocator.
#pragma once

#include <cstdint>
#include <mutex>

#include "engine/tracked_memory.h"
#include "host/allocator.h"

namespace voxelwater::engine {

/// Every member may be called from any thread at once.
class CountingAllocator {
 public:
  /// The table index this allocator is installed at by the engine.
  static constexpr uint16_t TableIndex = 64;

  /// The handle that names this allocator.
  AllocatorHandle Handle() const { return {TableIndex, 0}; }
  /// The table entry to install at TableIndex; valid while this object lives.
  AllocatorTableEntry TableEntry() { return {&Call, this}; }

  /// Blocks handed out so far.
  int64_t Allocations() const;
  /// Blocks taken back so far.
  int64_t Frees() const;
  /// Blocks handed out and not yet taken back.
  int64_t Live() const { return memory_.LiveAllocations(); }
  /// The last request as it arrived, before this allocator filled in a pointer.
  AllocatorBlock LastBlock() const;
  /// The next allocation answers with a null pointer.
  void FailNextAllocation() { memory_.FailNextAllocation(std::nullopt); }

 private:
  /// Null pointer: allocate items * bytesPerItem. Items 0: free. 0 on success, -1 otherwise.
  static int32_t Call(void* _state, AllocatorBlock* _block);
  int32_t Serve(AllocatorBlock& _block);

  mutable std::mutex mutex_;
  int64_t allocations_ = 0;
  int64_t frees_ = 0;
  AllocatorBlock lastBlock_{};
  TrackedMemory memory_;
};

}  // namespace voxelwater::engine
