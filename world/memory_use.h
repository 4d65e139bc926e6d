// What the parts of a world cost in memory, so that a world too large for the
// machine can be refused before it is built. Each figure follows the allocations
// the world and the library really make.
#pragma once

#include <cstdint>

namespace voxelwater::world {

/// One chunk without its sections and buffers: its fixed arrays and its empty flows map.
int64_t ChunkBytes(int32_t _threadIndexCount);
/// One section of masses that differ.
int64_t MassSectionBytes();
/// One section of states that differ.
int64_t StateSectionBytes();
/// The change records once _changes voxels are recorded; they keep that size
/// through the step that collects them.
int64_t ChangeRecordBytes(int64_t _changes);
/// What the change records hold besides, for a moment, while growing to that size.
int64_t ChangeRecordGrowthBytes(int64_t _changes);
/// A chunk's flows map once a step has given it _entries entries.
int64_t FlowsBytes(int64_t _entries);
/// The most changes the records hold until a step collects them.
int64_t MaxPendingChanges();

}  // namespace voxelwater::world
