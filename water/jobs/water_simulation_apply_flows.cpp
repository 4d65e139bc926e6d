// The flow application job: for each listed chunk, merge the water other chunks
// sent, apply every pending change to the masses, wake the changed voxels and
// their neighbours, and report the chunk settled or woken.
#include "water/jobs/water_simulation_apply_flows.h"

#include "host/engine_hash_map_concurrent.h"
#include "host/engine_services.h"
#include "host/reserve_slots.h"
#include "water/border_sides.h"
#include "water/jobs/job_entries.h"
#include "water/rules/flow_arithmetic.h"

VOXELWATER_BEGIN

using ChunkKeySet = EngineHashMapConcurrentAdd<ChunkKey, uint8_t>;

void RunApplyFlows(void* _jobRecord, void* _ranges, int32_t _jobIndex) {
  static_cast<WaterSimulationApplyFlows*>(_jobRecord)->Execute(_ranges, _jobIndex);
}

void WaterSimulationApplyFlows::Execute(void* _ranges, int32_t _jobIndex) {
  int32_t begin = 0, end = 0;
  while (Services().getWorkStealingRange(_ranges, _jobIndex, &begin, &end)) {
    for (int32_t i = begin; i < end; ++i) ProcessChunk(i);
    begin = end = 0;
  }
}

void WaterSimulationApplyFlows::ProcessChunk(int32_t _index) {
  neighborCache.Construct(chunks);
  ChunkKey key = chunkKeys[_index];
  stats = chunkStats[_index];
  const WaterDataHandle* stored = neighborCache.StoredHandle(key);
  if (stored != nullptr) {
    const WaterDataHandle chunk = *stored;
    MergeIncomingFlows(chunk);
    FlowMap flows(chunk.flows.header);
    if (flows.IsEmpty()) {
      int32_t at = ReserveSlots(settledChunks->length, 1);
      PerturbSchedule(SchedulePoint::ListAppend);
      settledChunks->elements[at] = key;
    } else {
      neighborCache.SetCenter(key);
      WakeTargets targets(neighborCache.LookUpBeside());
      ReserveWakesBeyondBorders(chunk, targets);
      ApplyEntries(chunk, targets);
      ChunkKeySet(wokenChunks).TryAddAtomic(key, 0, wokenChunksThreadIndex);
    }
  }
  chunkStats[_index] = stats;
}

void WaterSimulationApplyFlows::MergeIncomingFlows(const WaterDataHandle& _chunk) {
  int32_t count = BufferCount(_chunk.incomingFlows);
  const IncomingFlow* entries = _chunk.incomingFlows.header->elements;
  for (int32_t j = 0; j < count; ++j) AddToFlowEntry(_chunk.flows, entries[j].voxelIndex, entries[j].amount);
  EmptyBuffer(_chunk.incomingFlows);
}

namespace {

/// Whether all four side neighbours of the voxel lie in its chunk: x + 1 and z + 1,
/// taken modulo 16 in their own bits, are neither 0 nor 1.
inline bool IsAwayFromBorders(int32_t _voxelIndex) {
  return ((_voxelIndex + 1) & 0x0E) != 0 && ((_voxelIndex + ChunkSize) & 0xE0) != 0;
}

/// Whether applying the entry writes the voxel's mass: a layer voxel's entry is
/// its new mass, any other voxel's a change, and a change of 0 is skipped.
inline bool ChangesMass(const WaterDataHandle& _chunk, int32_t _voxelIndex, int32_t _change) {
  return _change != 0 ||
         IsInGroundWaterLayer(_chunk.groundWaterColumns[ColumnIndex(_voxelIndex)], VoxelY(_voxelIndex));
}

/// The wakes that applying the chunk's entries will send into each chunk beside
/// (BesideChunks order), and the first of them. A key is its own hash, so in a
/// map of 256 buckets or more a bucket holds keys of one column only, and only
/// the buckets of the 60 border columns are walked.
void CountWakesBeyondBorders(const WaterDataHandle& _chunk, const BesideChunks& _beside, int32_t (&_counts)[4],
                             int32_t (&_firsts)[4]) {
  const EngineHashMapHeader* map = _chunk.flows.header;
  if (map == nullptr || map->firstUnusedSlot <= 0) return;
  const int32_t* keys = static_cast<const int32_t*>(map->keys);
  const int32_t* values = static_cast<const int32_t*>(map->values);
  const auto capacity = static_cast<uint32_t>(map->entryCapacity);
  auto count = [&](int32_t _side, int32_t _besideIndex) {
    if (_beside.handles[_side] == nullptr) return;
    if (_counts[_side]++ == 0) _firsts[_side] = _besideIndex;
  };
  auto walk = [&](int32_t _bucket) {
    for (int32_t slot = map->buckets[_bucket]; static_cast<uint32_t>(slot) < capacity; slot = map->next[slot]) {
      int32_t voxelIndex = keys[slot];
      if (IsAwayFromBorders(voxelIndex) || !ChangesMass(_chunk, voxelIndex, values[slot])) continue;
      for (int32_t side = 0; side < 4; ++side)
        if (BorderSides[side].IsOnBorder(voxelIndex)) count(side, BorderSides[side].AcrossBorder(voxelIndex));
    }
  };
  const int32_t bucketCount = map->bucketMask + 1;
  if (bucketCount < VoxelsPerLayer) {
    for (int32_t bucket = 0; bucket < bucketCount; ++bucket) walk(bucket);
    return;
  }
  // A row along x is walked only when some bucket of it holds a key: an empty
  // bucket holds -1, all bits set.
  auto walkRow = [&](int32_t _first) {
    int32_t heads = -1;
    for (int32_t x = 0; x < ChunkSize; ++x) heads &= map->buckets[_first + x];
    if (heads == -1) return;
    for (int32_t x = 0; x < ChunkSize; ++x) walk(_first + x);
  };
  for (int32_t layer = 0; layer < bucketCount; layer += VoxelsPerLayer) {
    walkRow(layer);
    for (int32_t row = ChunkSize; row < VoxelsPerLayer - ChunkSize; row += ChunkSize) {
      walk(layer + row);
      walk(layer + row + ChunkSize - 1);
    }
    walkRow(layer + VoxelsPerLayer - ChunkSize);
  }
}

/// The first write into a section that has none yet allocates it.
[[gnu::noinline, gnu::cold]] void WriteMassIntoNewSection(const WaterDataHandle& _chunk, int32_t _voxelIndex,
                                                          int32_t _mass) {
  WriteMass(_chunk, _voxelIndex, _mass);
}

}  // namespace

void WaterSimulationApplyFlows::ReserveWakesBeyondBorders(const WaterDataHandle& _chunk, WakeTargets& _targets) {
  int32_t counts[4] = {}, firsts[4] = {};
  CountWakesBeyondBorders(_chunk, _targets.beside, counts, firsts);
  // Where some side lacks the room, the wakes go one at a time, so that a full
  // buffer fails at the wake the order puts first and nothing ordered after it is
  // written; a run reserved ahead would already hold later wakes.
  for (int32_t side = 0; side < 4; ++side)
    if (counts[side] > 0 && RoomLeft(_targets.beside.handles[side]->pendingWakes) < counts[side]) return;
  int32_t first[4] = {};
  for (int32_t side = 0; side < 4; ++side) {
    if (counts[side] == 0) continue;
    const UnsafeFixedBuffer<int32_t>& wakes = _targets.beside.handles[side]->pendingWakes;
    if (TryReserveThreadSafe(wakes, counts[side], first[side])) {
      // Until the entries overwrite it, the run holds the side's first wake: a job
      // that ends midway (a full buffer or set, a failed allocation) leaves no slot
      // under the count that the chunk-set update would read unwritten.
      int32_t* run = wakes.header->elements + first[side];
      for (int32_t slot = 0; slot < counts[side]; ++slot) run[slot] = firsts[side];
      _targets.reserved[side] = run;
      continue;
    }
    // Another worker took the room since it was read: the sides reserved so far
    // are given back, unless a later append keeps them; then their wakes still go
    // into their runs, and the rest one at a time.
    for (int32_t earlier = 0; earlier < side; ++earlier) {
      if (_targets.reserved[earlier] == nullptr) continue;
      const UnsafeFixedBuffer<int32_t>& taken = _targets.beside.handles[earlier]->pendingWakes;
      if (TryReturnReservation(taken, first[earlier], counts[earlier])) _targets.reserved[earlier] = nullptr;
    }
    return;
  }
}

void WaterSimulationApplyFlows::ApplyEntries(const WaterDataHandle& _chunk, WakeTargets& _targets) {
  int32_t woken = 0;
  FlowMap(_chunk.flows.header).ForEachEntry([&](int32_t _voxelIndex, int32_t _change) {
    woken += ApplyEntry(_chunk, _targets, _voxelIndex, _change);
  });
  stats.voxelsWoken += woken;
}

int32_t WaterSimulationApplyFlows::ApplyEntry(const WaterDataHandle& _chunk, WakeTargets& _targets,
                                              int32_t _voxelIndex, int32_t _change) {
  int32_t column = ColumnIndex(_voxelIndex), y = VoxelY(_voxelIndex);
  int32_t* masses = _chunk.massSections[SectionOf(_voxelIndex)];
  int32_t mass;
  if (IsInGroundWaterLayer(_chunk.groundWaterColumns[column], y)) {
    // A layer voxel's entry is its new mass, capped at full.
    mass = Min(_change, FullMass);
  } else {
    if (_change == 0) return 0;
    int32_t old = masses != nullptr ? masses[OffsetInSection(_voxelIndex)]
                                    : _chunk.massSectionDefaults[SectionOf(_voxelIndex)];
    mass = WrappingAdd(old, _change);
  }
  if (masses != nullptr)
    masses[OffsetInSection(_voxelIndex)] = mass;
  else
    WriteMassIntoNewSection(_chunk, _voxelIndex, mass);
  if (IsAwayFromBorders(_voxelIndex)) return WakeAwayFromBorders(_chunk, _voxelIndex, y);
  WakeBesideBorder(_targets, _voxelIndex, y);
  return 0;
}

inline int32_t WaterSimulationApplyFlows::WakeAwayFromBorders(const WaterDataHandle& _chunk, int32_t _voxelIndex,
                                                       int32_t _y) {
  uint64_t* words = _chunk.activeVoxels;
  // The voxel and its four side neighbours lie within 33 bits from the z - 1
  // neighbour, so in one word or two next to each other. Setting them in one write
  // per word spares each write waiting for the one before it to the same word.
  constexpr unsigned __int128 SidesFromZNeg = 1 | uint64_t{7} << (ChunkSize - 1) | uint64_t{1} << (2 * ChunkSize);
  int32_t first = _voxelIndex - ChunkSize;
  unsigned __int128 bits = SidesFromZNeg << (first & 63);
  words[first >> 6] |= static_cast<uint64_t>(bits);
  if (uint64_t spill = static_cast<uint64_t>(bits >> 64); spill != 0) words[(first >> 6) + 1] |= spill;
  int32_t woken = 4;
  if (_y + 1 <= ChunkHeight - 1) {
    SetActive(words, _voxelIndex + VoxelsPerLayer);
    ++woken;
  }
  if (_y - 1 >= 0) {
    SetActive(words, _voxelIndex - VoxelsPerLayer);
    ++woken;
  }
  return woken;
}

void WaterSimulationApplyFlows::WakeBesideBorder(WakeTargets& _targets, int32_t _voxelIndex, int32_t _y) {
  SetActive(neighborCache.centerData.activeVoxels, _voxelIndex);
  WakeSide(_targets, 0, _voxelIndex);
  WakeSide(_targets, 1, _voxelIndex);
  if (_y + 1 <= ChunkHeight - 1) WakeInChunk(_voxelIndex + VoxelsPerLayer);
  if (_y - 1 >= 0) WakeInChunk(_voxelIndex - VoxelsPerLayer);
  WakeSide(_targets, 2, _voxelIndex);
  WakeSide(_targets, 3, _voxelIndex);
}

void WaterSimulationApplyFlows::WakeSide(WakeTargets& _targets, int32_t _side, int32_t _voxelIndex) {
  const BorderSide& side = BorderSides[_side];
  if (side.IsOnBorder(_voxelIndex))
    WakeBeyondBorder(_targets, _side, side.AcrossBorder(_voxelIndex));
  else
    WakeInChunk(side.InChunkNeighbor(_voxelIndex));
}

void WaterSimulationApplyFlows::WakeBeyondBorder(WakeTargets& _targets, int32_t _side, int32_t _voxelIndex) {
  const WaterDataHandle* beside = _targets.beside.handles[_side];
  if (beside == nullptr) return;
  // Another worker may own that chunk: queue the wake, and list the chunk.
  if (int32_t*& slot = _targets.reserved[_side]; slot != nullptr)
    *slot++ = _voxelIndex;
  else
    AddThreadSafe(beside->pendingWakes, _voxelIndex);
  ListWoken(_targets.beside.keys[_side], _targets.listed[_side]);
  ++stats.voxelsWoken;
}

void WaterSimulationApplyFlows::WakeInChunk(int32_t _voxelIndex) {
  SetActive(neighborCache.centerData.activeVoxels, _voxelIndex);
  ++stats.voxelsWoken;
}

void WaterSimulationApplyFlows::ListWoken(ChunkKey _key, bool& _listed) {
  if (!_listed) ChunkKeySet(wokenChunks).TryAddAtomic(_key, 0, wokenChunksThreadIndex);
  _listed = true;
}

VOXELWATER_END
