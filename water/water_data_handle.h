// WaterDataHandle: the 136-byte per-chunk record of the chunk store, and the small
// operations every job performs on it (section reads, the ground-water test,
// active bits). The library never writes the record itself, only through its
// pointers, so copies share everything they point to.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/allocator.h"
#include "host/build_namespace.h"
#include "host/engine_hash_map.h"
#include "water/ground_water_column.h"
#include "water/unsafe_fixed_buffer.h"
#include "water/voxel_index.h"
#include "water/water_voxel_state.h"

namespace voxelwater {

struct WaterDataHandle {
  int32_t** massSections;         ///< 64 section pointers, each null or 1024 masses
  int32_t* massSectionDefaults;   ///< 64 masses: every voxel of a null section
  AllocatorHandle massAllocator;  ///< allocates a missing mass section
  uint32_t padding0;
  WaterVoxelState** stateSections;
  WaterVoxelState* stateSectionDefaults;
  uint64_t hostData0;
  GroundWaterColumn* groundWaterColumns;  ///< 256 entries, index z * 16 + x
  uint64_t hostData1;
  uint64_t* activeVoxels;  ///< bit v & 63 of word v >> 6 set: voxel v is active
  int32_t activeVoxelsLength;
  int32_t activeVoxelsCapacity;
  AllocatorHandle activeVoxelsAllocator;
  uint32_t padding1;
  EngineHashMapField flows;  ///< voxel index to pending signed mass change
  UnsafeFixedBuffer<IncomingFlow> incomingFlows;
  UnsafeFixedBuffer<int32_t> pendingWakes;
};
static_assert(sizeof(WaterDataHandle) == 136);
static_assert(offsetof(WaterDataHandle, massSections) == 0x00);
static_assert(offsetof(WaterDataHandle, massSectionDefaults) == 0x08);
static_assert(offsetof(WaterDataHandle, massAllocator) == 0x10);
static_assert(offsetof(WaterDataHandle, stateSections) == 0x18);
static_assert(offsetof(WaterDataHandle, stateSectionDefaults) == 0x20);
static_assert(offsetof(WaterDataHandle, groundWaterColumns) == 0x30);
static_assert(offsetof(WaterDataHandle, activeVoxels) == 0x40);
static_assert(offsetof(WaterDataHandle, activeVoxelsLength) == 0x48);
static_assert(offsetof(WaterDataHandle, activeVoxelsCapacity) == 0x4C);
static_assert(offsetof(WaterDataHandle, activeVoxelsAllocator) == 0x50);
static_assert(offsetof(WaterDataHandle, flows) == 0x58);
static_assert(offsetof(WaterDataHandle, incomingFlows) == 0x68);
static_assert(offsetof(WaterDataHandle, pendingWakes) == 0x78);

}  // namespace voxelwater

VOXELWATER_BEGIN

inline int32_t ReadMass(const WaterDataHandle& _chunk, int32_t _voxelIndex) {
  const int32_t* section = _chunk.massSections[SectionOf(_voxelIndex)];
  return section != nullptr ? section[OffsetInSection(_voxelIndex)] : _chunk.massSectionDefaults[SectionOf(_voxelIndex)];
}

inline WaterVoxelState ReadState(const WaterDataHandle& _chunk, int32_t _voxelIndex) {
  const WaterVoxelState* section = _chunk.stateSections[SectionOf(_voxelIndex)];
  return section != nullptr ? section[OffsetInSection(_voxelIndex)]
                            : _chunk.stateSectionDefaults[SectionOf(_voxelIndex)];
}

inline bool IsInGroundWaterLayer(const WaterDataHandle& _chunk, int32_t _x, int32_t _y, int32_t _z) {
  return IsInGroundWaterLayer(_chunk.groundWaterColumns[_z * 16 + _x], _y);
}

/// Flow application only: the first write into a null section allocates it (label =
/// the allocator's index alone) and fills it with the section's default.
inline void WriteMass(const WaterDataHandle& _chunk, int32_t _voxelIndex, int32_t _mass) {
  int32_t section = SectionOf(_voxelIndex);
  int32_t* masses = _chunk.massSections[section];
  if (masses == nullptr) {
    masses = static_cast<int32_t*>(
        AllocateThroughHandle(_chunk.massAllocator, VoxelsPerSection, 4, 64, TrackedLabel::IndexOnly));
    int32_t fill = _chunk.massSectionDefaults[section];
    for (int32_t i = 0; i < VoxelsPerSection; ++i) masses[i] = fill;
    _chunk.massSections[section] = masses;
  }
  masses[OffsetInSection(_voxelIndex)] = _mass;
}

inline bool IsActive(const uint64_t* _words, int32_t _voxelIndex) {
  return (_words[_voxelIndex >> 6] >> (_voxelIndex & 63) & 1) != 0;
}
inline void SetActive(uint64_t* _words, int32_t _voxelIndex) {
  _words[_voxelIndex >> 6] |= uint64_t{1} << (_voxelIndex & 63);
}
inline void ClearActive(uint64_t* _words, int32_t _voxelIndex) {
  _words[_voxelIndex >> 6] &= ~(uint64_t{1} << (_voxelIndex & 63));
}

VOXELWATER_END
