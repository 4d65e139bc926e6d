// The flow calculation job: for each listed chunk, visit every active voxel in
// ascending index, call the flow rules, and deactivate the voxels that settled.
// No mass changes here; the rules record pending changes.
#include "water/jobs/water_simulation_calc_flows.h"

#include "host/engine_services.h"
#include "water/bit_scan.h"
#include "water/jobs/job_entries.h"
#include "water/rules/side_flow_rules.h"
#include "water/rules/vertical_flow_rules.h"

VOXELWATER_BEGIN

namespace {
constexpr XZOffset SideOrder[4] = {WaterNeighborCacheNative::X_NEG, WaterNeighborCacheNative::X_POS,
                                   WaterNeighborCacheNative::Z_NEG, WaterNeighborCacheNative::Z_POS};
}  // namespace

void RunCalcFlows(void* _jobRecord, void* _ranges, int32_t _jobIndex) {
  static_cast<WaterSimulationCalcFlows*>(_jobRecord)->Execute(_ranges, _jobIndex);
}

void WaterSimulationCalcFlows::Execute(void* _ranges, int32_t _jobIndex) {
  int32_t begin = 0, end = 0;
  while (Services().getWorkStealingRange(_ranges, _jobIndex, &begin, &end)) {
    for (int32_t i = begin; i < end; ++i) {
      stats = chunkStats[i];
      neighborCache.Construct(chunks);
      ProcessFlows(chunkKeys[i]);
      chunkStats[i] = stats;
    }
    begin = end = 0;
  }
}

void WaterSimulationCalcFlows::ProcessFlows(ChunkKey _chunkKey) {
  const WaterDataHandle* stored = neighborCache.StoredHandle(_chunkKey);
  if (stored == nullptr) return;
  const WaterDataHandle chunk = *stored;
  ++stats.chunksProcessed;
  const uint64_t* words = chunk.activeVoxels;
  if (!AnyActiveBit(words, chunk.activeVoxelsLength)) return;
  ++stats.chunksWithActiveVoxels;
  neighborCache.SetCenter(_chunkKey);
  const BesideChunks beside = neighborCache.LookUpBeside();
  // The rules never set active bits; a voxel clears only its own.
  VisitActiveBits(words, chunk.activeVoxelsLength,
                  [&](int32_t _voxelIndex) { VisitVoxel(chunk, _chunkKey, beside, _voxelIndex); });
}

void WaterSimulationCalcFlows::VisitVoxel(const WaterDataHandle& _chunkData, ChunkKey _chunkKey,
                                          const BesideChunks& _beside, int32_t _voxelIndex) {
  ++stats.voxelsProcessed;
  int32_t mass = ReadMass(_chunkData, _voxelIndex);
  int32_t x = VoxelX(_voxelIndex), y = VoxelY(_voxelIndex), z = VoxelZ(_voxelIndex);
  neighborCache.voxelPosition = {x, y, z};
  bool keep = IsInGroundWaterLayer(_chunkData, x, y, z)
                  ? ProcessGroundVoxel(_chunkData, _chunkKey, _beside, _voxelIndex, mass)
                  : ProcessOpenVoxel(_chunkData, _chunkKey, _beside, _voxelIndex, mass);
  if (!keep) {
    ClearActive(_chunkData.activeVoxels, _voxelIndex);
    ++stats.voxelsDeactivated;
  }
}

bool WaterSimulationCalcFlows::ProcessGroundVoxel(const WaterDataHandle& _chunkData, ChunkKey _chunkKey,
                                                  const BesideChunks& _beside, int32_t _voxelIndex, int32_t _mass) {
  WaterVoxelState state = ReadState(_chunkData, _voxelIndex);
  if (IsSolid(state)) return false;
  if (_mass != FullMass) {
    // Refilled to full by the application, which takes the entry as the new mass.
    AddToFlowEntry(_chunkData.flows, _voxelIndex, FullMass);
    return true;
  }
  int32_t pushed = 0;
  auto resolve = [&](XZOffset _offset) { return neighborCache.ResolveNeighbor(_offset, _beside); };
  for (XZOffset offset : SideOrder) pushed += SpringFlow(_chunkKey, state, FullMass, offset, resolve);
  return pushed >= ActivityThreshold;
}

bool WaterSimulationCalcFlows::ProcessOpenVoxel(const WaterDataHandle& _chunkData, ChunkKey _chunkKey,
                                                const BesideChunks& _beside, int32_t _voxelIndex, int32_t _mass) {
  if (_mass < ActivityThreshold) return false;
  const VoxelPosition& at = neighborCache.voxelPosition;
  int32_t remainder = _mass - ProcessFlowBelow(_chunkData, _voxelIndex, at.x, at.y, at.z, _mass);
  if (remainder <= 0) return true;
  remainder -= ProcessOverfull(_chunkData, _voxelIndex, at.x, at.y, at.z, remainder);
  // Every side call is offered the same remainder.
  int32_t sides = 0;
  SideSource source = SourceAt(_chunkData, _voxelIndex);
  auto resolve = [&](XZOffset _offset) { return neighborCache.ResolveNeighbor(_offset, _beside); };
  for (XZOffset offset : SideOrder) sides += SideFlow(_chunkKey, _chunkData, source, remainder, offset, resolve);
  remainder -= sides;
  if (remainder <= 0) return true;
  return _mass - remainder >= ActivityThreshold;
}

VOXELWATER_END
