// Tracked allocation as the engine offers it to the library: blocks of any size and
// alignment, counted per allocator label, freed only with the label they were
// allocated with; the per-frame label released in bulk; and shared memory blocks
// looked up by a 16-byte key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace voxelwater::engine {

/// Where an engine's blocks come from, when its host hands in an allocator of its
/// own: allocate answers null when out of memory; free gets the size asked for.
struct HostAllocator {
  void* (*allocate)(size_t _size, size_t _alignment, void* _userContext) = nullptr;
  void (*free)(void* _block, size_t _size, void* _userContext) = nullptr;
  void* userContext = nullptr;
};

/// Every member may be called from any thread at once.
class TrackedMemory {
 public:
  /// Blocks from _allocator, or from the C library's aligned allocation when none.
  explicit TrackedMemory(std::optional<HostAllocator> _allocator = std::nullopt) : allocator_(_allocator) {}
  /// Frees every block still live and every shared block.
  ~TrackedMemory();
  TrackedMemory(const TrackedMemory&) = delete;
  TrackedMemory& operator=(const TrackedMemory&) = delete;

  /// _size bytes (0 gives a distinct block) aligned to _alignment (a power of two),
  /// counted under _label; null only when a failure was asked for.
  void* Allocate(int64_t _size, int32_t _alignment, int32_t _label);
  /// Frees a live block of _label; null is ignored. An unknown pointer or another
  /// label is a library bug: the process stops with a report.
  void Free(void* _pointer, int32_t _label);
  /// Live blocks of _label.
  int64_t LiveAllocations(int32_t _label) const;
  /// Live blocks of every label.
  int64_t LiveAllocations() const;
  /// Frees every live block of _label at once, in time proportional to their number.
  void ReleaseLabel(int32_t _label);
  /// The next Allocate (of _label only, when given, and of at least _fromBytes)
  /// after _skipped such ones returns null instead.
  void FailNextAllocation(std::optional<int32_t> _label, int64_t _fromBytes = 0, int64_t _skipped = 0);
  /// Withdraws the failure asked for; false when it is still to come.
  bool CancelFailure();
  /// Bytes live now, over every label.
  int64_t LiveBytes() const;
  /// The most bytes live at once, over every label, since the last reset.
  int64_t PeakLiveBytes() const;
  /// Starts the peak again from the bytes live now.
  void ResetPeakLiveBytes();

  /// The block of these 16 key bytes, created zeroed on first use; it lives as long
  /// as this object. Asking again with another size or alignment stops the process.
  void* GetOrCreateShared(const void* _key16, uint32_t _size, uint32_t _alignment);

 private:
  struct SharedBlock {
    void* pointer;
    uint32_t size;
    uint32_t alignment;
  };

  struct LiveBlock {
    int32_t label;
    int64_t bytes;
  };

  bool TakeFailure(int32_t _label, int64_t _size);
  /// Forgets a live block; returns its size.
  int64_t Forget(void* _pointer, int32_t _label);
  void* Block(int64_t _size, uint32_t _alignment) const;
  void FreeBlock(void* _pointer, int64_t _size) const;

  std::optional<HostAllocator> allocator_;

  mutable std::mutex mutex_;
  std::unordered_map<void*, LiveBlock> labelOf_;
  /// The live blocks of each label, so that ending a frame does not walk every block.
  std::unordered_map<int32_t, std::unordered_set<void*>> blocksOf_;
  int64_t liveBytes_ = 0;
  int64_t peakBytes_ = 0;
  bool failureArmed_ = false;
  std::optional<int32_t> failureLabel_;
  int64_t failureFromBytes_ = 0;
  int64_t failureSkipped_ = 0;  ///< matching allocations to serve before the one that fails
  std::map<std::array<unsigned char, 16>, SharedBlock> shared_;
};

}  // namespace voxelwater::engine
