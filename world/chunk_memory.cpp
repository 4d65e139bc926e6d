// Allocating, filling and freeing one chunk's memory while keeping its sections
// sparse.
#include "world/chunk_memory.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/native_collections.h"

namespace voxelwater::world {
namespace {

/// Sections and buffer elements share the alignment the library uses for sections.
constexpr int32_t BlockAlignment = 64;

/// The fixed-size arrays of one chunk in one block; its address is kept in the
/// handle's first host-data field.
struct alignas(64) ChunkArrays {
  uint64_t activeWords[ActiveWordsPerChunk];
  int32_t* massSections[SectionsPerChunk];
  WaterVoxelState* stateSections[SectionsPerChunk];
  int32_t massDefaults[SectionsPerChunk];
  WaterVoxelState stateDefaults[SectionsPerChunk];
  UnsafeFixedBufferHeader<IncomingFlow> incomingFlows;
  UnsafeFixedBufferHeader<int32_t> pendingWakes;
  GroundWaterColumn groundWaterColumns[VoxelsPerLayer];
};

ChunkArrays* ArraysOf(const WaterDataHandle& _chunk) { return reinterpret_cast<ChunkArrays*>(_chunk.hostData0); }

template <class Value>
Value* AllocateValues(AllocatorHandle _allocator, int32_t _count, TrackedLabel _label) {
  return static_cast<Value*>(AllocateThroughHandle(_allocator, _count, sizeof(Value), BlockAlignment, _label));
}

}  // namespace

// With 1024 voxels to a section, voxel 2050 lies at offset 2 of section 2.
template <class Value>
Value SectionedLayer<Value>::Read(int32_t _voxelIndex) const {
  const Value* section = sections_[SectionOf(_voxelIndex)];
  return section != nullptr ? section[OffsetInSection(_voxelIndex)] : defaults_[SectionOf(_voxelIndex)];
}

template <class Value>
void SectionedLayer<Value>::Write(int32_t _voxelIndex, Value _value) {
  int32_t section = SectionOf(_voxelIndex);
  // Writing the default to a section without an array changes nothing, so it stays sparse. The
  // reverse is not noticed: an array whose values become equal one by one stays until Fill or
  // Assign frees it.
  if (sections_[section] == nullptr && defaults_[section] == _value) return;
  Value* values = sections_[section] != nullptr ? sections_[section] : MaterialiseSection(section);
  values[OffsetInSection(_voxelIndex)] = _value;
}

template <class Value>
void SectionedLayer<Value>::Fill(int32_t _section, Value _value) {
  if (sections_[_section] != nullptr) {
    FreeThroughHandle(allocator_, sections_[_section], BlockAlignment, label_);
    // Without this, Read would follow a freed pointer and the next Fill would free it again.
    sections_[_section] = nullptr;
  }
  defaults_[_section] = _value;
}

template <class Value>
void SectionedLayer<Value>::Assign(int32_t _section, const Value* _values) {
  // One value needs no array, so 1024 equal values end as a default and free the array the section
  // had.
  if (IsUniform(_values)) {
    Fill(_section, _values[0]);
    return;
  }
  Value* values = sections_[_section] != nullptr ? sections_[_section] : MaterialiseSection(_section);
  std::copy_n(_values, VoxelsPerSection, values);
}

template <class Value>
bool SectionedLayer<Value>::Reserve(int32_t _section) {
  if (sections_[_section] != nullptr) return false;
  MaterialiseSection(_section);
  return true;
}

// Each section falls back to its stored default, so values that were in arrays are lost.
template <class Value>
void SectionedLayer<Value>::FreeSections() {
  for (int32_t section = 0; section < SectionsPerChunk; ++section) Fill(section, defaults_[section]);
}

// Expects a section without an array, which each caller checks; an existing one would be
// overwritten here and never freed. The pointer is stored last, so a failed allocation leaves the
// section as it was.
template <class Value>
Value* SectionedLayer<Value>::MaterialiseSection(int32_t _section) {
  Value* values = AllocateValues<Value>(allocator_, VoxelsPerSection, label_);
  std::fill_n(values, VoxelsPerSection, defaults_[_section]);
  sections_[_section] = values;
  return values;
}

template <class Value>
bool IsUniform(const Value* _values) {
  return std::all_of(_values + 1, _values + VoxelsPerSection, [&](Value _value) { return _value == _values[0]; });
}

// The bodies are in this file alone, so a layer of another value type needs its own line here to
// link.
template class SectionedLayer<int32_t>;
template class SectionedLayer<WaterVoxelState>;
template bool IsUniform(const int32_t*);
template bool IsUniform(const WaterVoxelState*);

// The layer copies the handle's pointers, not its values, so writes through it reach the chunk
// even though the handle is const.
SectionedLayer<int32_t> MassLayer(const WaterDataHandle& _chunk) {
  return {_chunk.massSections, _chunk.massSectionDefaults, _chunk.massAllocator, TrackedLabel::IndexOnly};
}

SectionedLayer<WaterVoxelState> StateLayer(const WaterDataHandle& _chunk) {
  return {_chunk.stateSections, _chunk.stateSectionDefaults, WorldAllocator, TrackedLabel::IndexAndVersion};
}

int64_t ChunkArraysBytes() { return sizeof(ChunkArrays); }

WaterDataHandle CreateChunkData() {
  auto* arrays = AllocateValues<ChunkArrays>(WorldAllocator, 1, TrackedLabel::IndexAndVersion);
  // Zero stands for empty throughout: null section pointers, default mass 0, no ground water,
  // buffers with count 0 and no elements.
  memset(static_cast<void*>(arrays), 0, sizeof(ChunkArrays));
  EngineHashMapField flows;
  // No handle refers to the block yet, so it has to be freed here if the map cannot be made.
  try {
    flows = CreateMap<int32_t, int32_t>(0, WorldAllocator);
  } catch (...) {
    FreeThroughHandle(WorldAllocator, arrays, BlockAlignment, TrackedLabel::IndexAndVersion);
    throw;
  }
  WaterDataHandle chunk{};
  chunk.massSections = arrays->massSections;
  chunk.massSectionDefaults = arrays->massDefaults;
  chunk.massAllocator = WorldAllocator;
  chunk.stateSections = arrays->stateSections;
  chunk.stateSectionDefaults = arrays->stateDefaults;
  chunk.hostData0 = reinterpret_cast<uint64_t>(arrays);
  chunk.groundWaterColumns = arrays->groundWaterColumns;
  chunk.activeVoxels = arrays->activeWords;
  // Length and capacity count voxels, not the 64-bit words behind them.
  chunk.activeVoxelsLength = VoxelsPerChunk;
  chunk.activeVoxelsCapacity = VoxelsPerChunk;
  chunk.activeVoxelsAllocator = WorldAllocator;
  chunk.flows = flows;
  chunk.incomingFlows = {&arrays->incomingFlows, 0, 0};
  chunk.pendingWakes = {&arrays->pendingWakes, 0, 0};
  return chunk;
}

int32_t ExpectedFlowEntries(int32_t _activeVoxels) { return _activeVoxels / 2; }

// The capacity is rounded up to a power of two: 1000 active voxels expect 500 entries and get room
// for 512. One active voxel expects 0, and the map is left alone.
void SizeNeverUsedFlows(EngineHashMapField& _flows, int32_t _entries) {
  if (_flows.header->entryCapacity > 0 || _entries <= 0) return;
  ReplaceMap<int32_t, int32_t>(_flows, static_cast<int32_t>(std::bit_ceil(static_cast<uint32_t>(_entries))));
}

// The pointers to sections and buffer elements lie in the block, so it goes last, and the active
// words and ground-water columns go with it. Other copies of the handle are left pointing at freed
// memory.
void DisposeChunkData(WaterDataHandle& _chunk) {
  MassLayer(_chunk).FreeSections();
  StateLayer(_chunk).FreeSections();
  DisposeMap<int32_t, int32_t>(_chunk.flows);
  ChunkArrays* arrays = ArraysOf(_chunk);
  FreeThroughHandle(WorldAllocator, arrays->incomingFlows.elements, BlockAlignment, TrackedLabel::IndexAndVersion);
  FreeThroughHandle(WorldAllocator, arrays->pendingWakes.elements, BlockAlignment, TrackedLabel::IndexAndVersion);
  FreeThroughHandle(WorldAllocator, arrays, BlockAlignment, TrackedLabel::IndexAndVersion);
  _chunk = {};
}

// The new array has exactly _capacity elements, with no doubling. It is allocated before the old
// one is touched, so a failed allocation leaves the buffer unchanged.
template <class Element>
void ReserveBuffer(UnsafeFixedBuffer<Element>& _buffer, int32_t _capacity) {
  if (_capacity <= _buffer.capacity) return;
  UnsafeFixedBufferHeader<Element>& header = *_buffer.header;
  auto* elements = AllocateValues<Element>(WorldAllocator, _capacity, TrackedLabel::IndexAndVersion);
  if (header.count > 0) std::copy_n(header.elements, header.count, elements);
  FreeThroughHandle(WorldAllocator, header.elements, BlockAlignment, TrackedLabel::IndexAndVersion);
  header.elements = elements;
  // The capacity lies in the handle itself, unlike the header, so copies of the handle taken
  // earlier keep the old number.
  _buffer.capacity = _capacity;
}

template void ReserveBuffer(UnsafeFixedBuffer<IncomingFlow>&, int32_t);
template void ReserveBuffer(UnsafeFixedBuffer<int32_t>&, int32_t);

}  // namespace voxelwater::world
