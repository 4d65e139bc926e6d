// Serves table requests from a tracked memory of its own, so that a block freed
// twice or never allocated here is caught just as for MallocTracked.
#include "engine/counting_allocator.h"

namespace voxelwater::engine {

int64_t CountingAllocator::Allocations() const {
  std::lock_guard lock(mutex_);
  return allocations_;
}

int64_t CountingAllocator::Frees() const {
  std::lock_guard lock(mutex_);
  return frees_;
}

AllocatorBlock CountingAllocator::LastBlock() const {
  std::lock_guard lock(mutex_);
  return lastBlock_;
}

int32_t CountingAllocator::Call(void* _state, AllocatorBlock* _block) {
  return static_cast<CountingAllocator*>(_state)->Serve(*_block);
}

int32_t CountingAllocator::Serve(AllocatorBlock& _block) {
  bool allocate = _block.pointer == nullptr;
  bool free = !allocate && _block.items == 0;
  {
    std::lock_guard lock(mutex_);
    lastBlock_ = _block;
    allocations_ += allocate;
    frees_ += free;
  }
  if (allocate) {
    _block.pointer = memory_.Allocate(int64_t{_block.items} * _block.bytesPerItem, 1 << _block.log2Alignment, 0);
    return _block.pointer != nullptr ? 0 : -1;
  }
  if (free) {
    memory_.Free(_block.pointer, 0);
    return 0;
  }
  return -1;  // resizing a live block is not something the library asks for
}

}  // namespace voxelwater::engine
