// The flow application job: for each listed chunk, merge the water other chunks
// sent, apply every pending change to the masses, wake the changed voxels and
// their neighbours, and report the chunk settled or woken.
#include "water/jobs/water_simulation_apply_flows.h"

#include "host/engine_services.h"
#include "water/jobs/job_entries.h"
#include "water/rules/flow_arithmetic.h"

VOXELWATER_BEGIN

using ChunkKeySet = EngineHashMap<ChunkKey, uint8_t>;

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
      int32_t at = __atomic_fetch_add(&settledChunks->length, 1, __ATOMIC_RELAXED);
      settledChunks->elements[at] = key;
    } else {
      neighborCache.SetCenter(key);
      WakeTargets targets{neighborCache.LookUpBeside(), {}};
      flows.ForEachSlot(
          [&](int32_t _slot) { ApplyEntry(chunk, targets, flows.KeyAt(_slot), flows.ValueAt(_slot)); });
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

void WaterSimulationApplyFlows::ApplyEntry(const WaterDataHandle& _chunk, WakeTargets& _targets, int32_t _voxelIndex,
                                           int32_t _change) {
  int32_t x = VoxelX(_voxelIndex), y = VoxelY(_voxelIndex), z = VoxelZ(_voxelIndex);
  int32_t mass;
  if (IsInGroundWaterLayer(_chunk, x, y, z)) {
    // A layer voxel's entry is its new mass, capped at full.
    mass = Min(_change, FullMass);
  } else {
    if (_change == 0) return;
    mass = WrappingAdd(ReadMass(_chunk, _voxelIndex), _change);
  }
  WriteMass(_chunk, _voxelIndex, mass);
  SetActive(_chunk.activeVoxels, _voxelIndex);

  neighborCache.voxelPosition = {x, y, z};
  WakeSide(_targets, _voxelIndex, x, z, WaterNeighborCacheNative::X_NEG);
  WakeSide(_targets, _voxelIndex, x, z, WaterNeighborCacheNative::X_POS);
  if (y + 1 <= ChunkHeight - 1) WakeInChunk(_voxelIndex + VoxelsPerLayer);
  if (y - 1 >= 0) WakeInChunk(_voxelIndex - VoxelsPerLayer);
  WakeSide(_targets, _voxelIndex, x, z, WaterNeighborCacheNative::Z_NEG);
  WakeSide(_targets, _voxelIndex, x, z, WaterNeighborCacheNative::Z_POS);
}

void WaterSimulationApplyFlows::WakeSide(WakeTargets& _targets, int32_t _voxelIndex, int32_t _x, int32_t _z,
                                         XZOffset _xzOffset) {
  if (IsInsideChunk(_x + _xzOffset.x, _z + _xzOffset.z))
    WakeInChunk(_voxelIndex + _xzOffset.x + _xzOffset.z * ChunkSize);
  else
    WakeBeyondBorder(_targets, _xzOffset);
}

void WaterSimulationApplyFlows::WakeBeyondBorder(WakeTargets& _targets, XZOffset _xzOffset) {
  Wake(neighborCache.ResolveNeighbor(_xzOffset, _targets.beside), _targets.listed[SideIndex(_xzOffset.x, _xzOffset.z)]);
}

void WaterSimulationApplyFlows::WakeInChunk(int32_t _voxelIndex) {
  SetActive(neighborCache.centerData.activeVoxels, _voxelIndex);
  ++stats.voxelsWoken;
}

void WaterSimulationApplyFlows::WakeNeighbor(XZOffset _xzOffset) {
  bool listed = false;
  Wake(neighborCache.ResolveNeighbor(_xzOffset), listed);
}

void WaterSimulationApplyFlows::Wake(const NeighborVoxel& _neighbor, bool& _listed) {
  if (!_neighbor.found) return;
  int32_t index = VoxelIndex(_neighbor.x, _neighbor.y, _neighbor.z);
  if (KeysEqual(_neighbor.key, neighborCache.centerKey)) {
    SetActive(neighborCache.centerData.activeVoxels, index);
  } else {
    // Another worker may own that chunk: queue the wake, and list the chunk.
    AddThreadSafe(_neighbor.handle->pendingWakes, index);
    if (!_listed) ChunkKeySet(wokenChunks).TryAddAtomic(_neighbor.key, 0, wokenChunksThreadIndex);
    _listed = true;
  }
  ++stats.voxelsWoken;
}

VOXELWATER_END
