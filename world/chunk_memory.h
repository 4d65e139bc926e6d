// The memory behind one chunk's WaterDataHandle. One block holds everything of
// fixed size (active words, section pointers and defaults, ground-water columns,
// the two buffer headers); sections that hold differing values, the flows map and
// the buffers' elements have blocks of their own. Everything goes through engine
// allocators, so the engine's tracking sees every byte the world holds.
#pragma once

#include <cstdint>

#include "host/allocator.h"
#include "water/unsafe_fixed_buffer.h"
#include "water/voxel_index.h"
#include "water/water_data_handle.h"

namespace voxelwater::world {

/// What the world's chunk memory and collections are allocated through (a tracked label).
inline constexpr AllocatorHandle WorldAllocator{4, 0};

/// One two-level layer of a chunk (masses or states): 64 section pointers, each
/// null (every voxel holds the section's default) or 1024 values of its own.
template <class Value>
class SectionedLayer {
 public:
  SectionedLayer(Value** _sections, Value* _defaults, AllocatorHandle _allocator, TrackedLabel _label)
      : sections_(_sections), defaults_(_defaults), allocator_(_allocator), label_(_label) {}

  /// The voxel's value, from its section or the section's default.
  Value Read(int32_t _voxelIndex) const;
  /// Stores one value; allocates the section only when the value differs from its default.
  void Write(int32_t _voxelIndex, Value _value);
  /// Gives every voxel of _section _value and frees the section's array.
  void Fill(int32_t _section, Value _value);
  /// Gives _section the 1024 values at _values (an array only when they differ,
  /// the section's own when it has one).
  void Assign(int32_t _section, const Value* _values);
  /// Gives _section an array of its own, holding its default, unless it has one:
  /// what a write would allocate, allocated before anything is written.
  /// True when it allocated.
  bool Reserve(int32_t _section);
  /// Null when every voxel of _section holds its default.
  const Value* Section(int32_t _section) const { return sections_[_section]; }
  Value Default(int32_t _section) const { return defaults_[_section]; }
  /// Frees every section array.
  void FreeSections();

 private:
  Value* MaterialiseSection(int32_t _section);

  Value** sections_;
  Value* defaults_;
  AllocatorHandle allocator_;
  TrackedLabel label_;
};

/// The masses, allocated as the library allocates them: through massAllocator, label = index.
SectionedLayer<int32_t> MassLayer(const WaterDataHandle& _chunk);
SectionedLayer<WaterVoxelState> StateLayer(const WaterDataHandle& _chunk);

/// Whether all 1024 values of _values are equal.
template <class Value>
bool IsUniform(const Value* _values);

/// Bytes of the block of one chunk's fixed-size arrays.
int64_t ChunkArraysBytes();

/// A new air chunk: masses 0, states open, no ground water, nothing active, empty
/// flows map, both buffers of capacity 0. Free it with DisposeChunkData.
WaterDataHandle CreateChunkData();

/// The entries a step leaves in a chunk's flows map stay below the chunk's active
/// voxels (a quarter to two thirds of them in the benchmarks' worlds), so a map
/// with room for half of them grows once at most.
int32_t ExpectedFlowEntries(int32_t _activeVoxels);

/// Gives a flows map that never held an entry room for _entries at once, instead
/// of letting it grow a doubling at a time during a calculation (on every worker
/// at once, in the first step after a load or a large change). A map with room
/// of its own is left as it is.
void SizeNeverUsedFlows(EngineHashMapField& _flows, int32_t _entries);
/// Frees everything _chunk points to, the sections the library allocated included.
void DisposeChunkData(WaterDataHandle& _chunk);

/// Grows the buffer's element array to hold at least _capacity elements, keeping
/// the entries appended so far. Never shrinks. Call while no job runs.
template <class Element>
void ReserveBuffer(UnsafeFixedBuffer<Element>& _buffer, int32_t _capacity);

}  // namespace voxelwater::world
