// Blocks come from posix_memalign; a table of live blocks answers which label each
// belongs to, so a wrong or repeated free is caught at the call that makes it.
#include "engine/tracked_memory.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "engine/loud_failure.h"

namespace voxelwater::engine {
namespace {

// The 24 characters leave room for a 64-bit address: 0x, 16 digits and the closing zero make 19.
std::string Hex(const void* _pointer) {
  char text[24];
  std::snprintf(text, sizeof text, "%p", _pointer);
  return text;
}

void RequireShape(int64_t _size, uint32_t _alignment) {
  if (_size < 0) FailLoudly("allocation of a negative size " + std::to_string(_size));
  // A power of two shares no bit with the number below it: 64 & 63 is 0, while 48 & 47 is 32 and
  // stops the process. Zero would pass that test, so it is refused first.
  if (_alignment == 0 || (_alignment & (_alignment - 1)) != 0)
    FailLoudly("allocation aligned to " + std::to_string(_alignment) + ", not a power of two");
}

}  // namespace

// Takes no lock, so no other thread may still be using the object. Shared blocks are kept in their
// own table and are absent from the live counts, hence the second loop.
TrackedMemory::~TrackedMemory() {
  for (auto& [pointer, block] : labelOf_) FreeBlock(pointer, block.bytes);
  for (auto& [key, block] : shared_) FreeBlock(block.pointer, block.size);
}

void* TrackedMemory::Block(int64_t _size, uint32_t _alignment) const {
  RequireShape(_size, _alignment);
  // Size 0 still takes a byte, so every block has an address of its own.
  size_t bytes = _size > 0 ? static_cast<size_t>(_size) : 1;
  // posix_memalign refuses an alignment smaller than a pointer, so a request for 1 becomes 8 on a
  // 64-bit machine.
  size_t alignment = std::max<size_t>(_alignment, sizeof(void*));
  if (allocator_) return allocator_->allocate(bytes, alignment, allocator_->userContext);
  void* pointer = nullptr;
  if (posix_memalign(&pointer, alignment, bytes) != 0) return nullptr;
  return pointer;
}

// Repeats Block's rounding of size 0 to 1, so the host's free gets the same size its allocate was
// given.
void TrackedMemory::FreeBlock(void* _pointer, int64_t _size) const {
  if (allocator_)
    allocator_->free(_pointer, _size > 0 ? static_cast<size_t>(_size) : 1, allocator_->userContext);
  else
    std::free(_pointer);
}

void* TrackedMemory::Allocate(int64_t _size, int32_t _alignment, int32_t _label) {
  // TakeFailure locks mutex_ itself, and the mutex is not recursive, so this must come before the
  // lock below.
  if (TakeFailure(_label, _size)) return nullptr;
  void* pointer = Block(_size, static_cast<uint32_t>(_alignment));
  if (pointer == nullptr) return nullptr;
  std::lock_guard lock(mutex_);
  // The library calls this inside jobs, where nothing may be thrown: a block the
  // table cannot track is a failed allocation like any other.
  try {
    labelOf_.emplace(pointer, LiveBlock{_label, _size});
    blocksOf_[_label].insert(pointer);
  } catch (const std::bad_alloc&) {
    // Does nothing if the first insertion threw; if the second did, it removes the entry that
    // would otherwise name a freed block.
    labelOf_.erase(pointer);
    FreeBlock(pointer, _size);
    return nullptr;
  }
  liveBytes_ += _size;
  peakBytes_ = std::max(peakBytes_, liveBytes_);
  return pointer;
}

void TrackedMemory::Free(void* _pointer, int32_t _label) {
  if (_pointer == nullptr) return;
  // Forget runs first, as the argument: once the block is freed, another thread may be handed the
  // same address, and its new entry must not meet the old one.
  FreeBlock(_pointer, Forget(_pointer, _label));
}

int64_t TrackedMemory::LiveAllocations(int32_t _label) const {
  std::lock_guard lock(mutex_);
  auto found = blocksOf_.find(_label);
  return found != blocksOf_.end() ? static_cast<int64_t>(found->second.size()) : 0;
}

int64_t TrackedMemory::LiveAllocations() const {
  std::lock_guard lock(mutex_);
  return static_cast<int64_t>(labelOf_.size());
}

void TrackedMemory::ReleaseLabel(int32_t _label) {
  std::lock_guard lock(mutex_);
  std::unordered_set<void*>& blocks = blocksOf_[_label];
  for (void* block : blocks) {
    // Both tables change together under the lock, so a block in a label's set has an entry here
    // and the result needs no check.
    auto found = labelOf_.find(block);
    liveBytes_ -= found->second.bytes;
    FreeBlock(block, found->second.bytes);
    labelOf_.erase(found);
  }
  blocks.clear();
}

void TrackedMemory::FailNextAllocation(std::optional<int32_t> _label, int64_t _fromBytes, int64_t _skipped) {
  std::lock_guard lock(mutex_);
  failureArmed_ = true;
  failureLabel_ = _label;
  failureFromBytes_ = _fromBytes;
  failureSkipped_ = _skipped;
}

int64_t TrackedMemory::LiveBytes() const {
  std::lock_guard lock(mutex_);
  return liveBytes_;
}

int64_t TrackedMemory::PeakLiveBytes() const {
  std::lock_guard lock(mutex_);
  return peakBytes_;
}

void TrackedMemory::ResetPeakLiveBytes() {
  std::lock_guard lock(mutex_);
  peakBytes_ = liveBytes_;
}

void* TrackedMemory::GetOrCreateShared(const void* _key16, uint32_t _size, uint32_t _alignment) {
  std::array<unsigned char, 16> key;
  // Copied byte by byte, so the caller's key needs no particular alignment.
  std::memcpy(key.data(), _key16, key.size());
  // Held from the lookup to the insertion, so two threads asking first for one key get the same
  // block, already zeroed.
  std::lock_guard lock(mutex_);
  auto found = shared_.find(key);
  if (found != shared_.end()) {
    if (found->second.size != _size || found->second.alignment != _alignment)
      FailLoudly("shared memory asked for again with another size or alignment");
    return found->second.pointer;
  }
  void* pointer = Block(_size, _alignment);
  if (pointer == nullptr) return nullptr;
  std::memset(pointer, 0, _size);
  shared_.emplace(key, SharedBlock{pointer, _size, _alignment});
  return pointer;
}

bool TrackedMemory::CancelFailure() {
  std::lock_guard lock(mutex_);
  // Also true when no failure was ever asked for.
  bool met = !failureArmed_;
  failureArmed_ = false;
  return met;
}

bool TrackedMemory::TakeFailure(int32_t _label, int64_t _size) {
  std::lock_guard lock(mutex_);
  if (!failureArmed_ || (failureLabel_ && *failureLabel_ != _label) || _size < failureFromBytes_) return false;
  // With _skipped 2, two matching allocations are served as the count falls to 0; the third fails
  // and disarms the request, so the fourth is served again.
  if (failureSkipped_ > 0) {
    --failureSkipped_;
    return false;
  }
  failureArmed_ = false;
  return true;
}

int64_t TrackedMemory::Forget(void* _pointer, int32_t _label) {
  std::lock_guard lock(mutex_);
  auto found = labelOf_.find(_pointer);
  if (found == labelOf_.end()) FailLoudly("FreeTracked of " + Hex(_pointer) + ", which is not a live block");
  if (found->second.label != _label)
    FailLoudly("FreeTracked of " + Hex(_pointer) + " with label " + std::to_string(_label) +
               ", allocated with label " + std::to_string(found->second.label));
  int64_t bytes = found->second.bytes;
  liveBytes_ -= bytes;
  labelOf_.erase(found);
  blocksOf_[_label].erase(_pointer);
  return bytes;
}

}  // namespace voxelwater::engine
