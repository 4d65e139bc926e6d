// The flow calculation job: for each listed chunk, visit every active voxel in
// ascending index, call the flow rules, and deactivate the voxels that settled.
// No mass changes here; the rules record pending changes.
#include "water/jobs/water_simulation_calc_flows.h"

#include "host/engine_services.h"
#include "water/bit_scan.h"
#include "water/jobs/job_entries.h"
#include "water/rules/flow_neighborhood.h"
#include "water/rules/side_flow_rules.h"
#include "water/rules/vertical_flow_rules.h"

VOXELWATER_BEGIN

namespace {

/// One chunk's visit: the driver's choice of rules for each active voxel. A voxel
/// that can move nothing is told so by its mass and its column before its state
/// is read.
class ChunkFlowPass {
 public:
  ChunkFlowPass(WaterSimulationCalcFlows& _record, const WaterDataHandle& _chunk, const BesideChunks& _beside)
      : record_(_record), around_(_chunk, _beside) {}

  int32_t FlowCount() const { return around_.FlowCount(); }
  void WriteFlows() { around_.WriteFlows(); }

  /// Runs the rules of _voxelIndex; false when it settled. Inlined into the scan,
  /// which keeps the visit's state in registers.
  [[gnu::always_inline]] bool StaysActive(int32_t _voxelIndex) {
    const WaterDataHandle& chunk = around_.Chunk();
    const MassSection masses(chunk, _voxelIndex);
    int32_t mass = masses.At(_voxelIndex);
    // Most visits end here: too little mass, and no ground water in the column.
    if (mass < ActivityThreshold && chunk.groundWaterColumns[ColumnIndex(_voxelIndex)].hasGroundWater == 0) return false;
    if (IsInGroundWaterLayer(chunk.groundWaterColumns[ColumnIndex(_voxelIndex)], VoxelY(_voxelIndex))) {
      VoxelNeighborhood voxel(around_, _voxelIndex, masses);
      return VisitSpring(voxel, mass);
    }
    if (mass < ActivityThreshold) return false;
    VoxelNeighborhood voxel(around_, _voxelIndex, masses);
    int32_t remainder = mass - record_.ProcessFlowBelow(voxel, mass);
    if (remainder <= 0) return true;
    remainder -= record_.ProcessOverfull(voxel, remainder);
    // One statement per side: the sides record their flows in this order.
    int32_t sides = record_.ProcessFlowSide(voxel, remainder, WaterNeighborCacheNative::X_NEG);
    sides += record_.ProcessFlowSide(voxel, remainder, WaterNeighborCacheNative::X_POS);
    sides += record_.ProcessFlowSide(voxel, remainder, WaterNeighborCacheNative::Z_NEG);
    sides += record_.ProcessFlowSide(voxel, remainder, WaterNeighborCacheNative::Z_POS);
    remainder -= sides;
    if (remainder <= 0) return true;
    return mass - remainder >= ActivityThreshold;
  }

 private:
  bool VisitSpring(VoxelNeighborhood& _voxel, int32_t _mass) {
    if (IsSolid(_voxel.State())) return false;
    if (_mass != FullMass) {
      // Refilled to full by the application, which takes the entry as the new mass.
      around_.AddToEntry(_voxel.Index(), FullMass);
      return true;
    }
    int32_t pushed = record_.ProcessGroundWaterFlowSide(_voxel, FullMass, WaterNeighborCacheNative::X_NEG);
    pushed += record_.ProcessGroundWaterFlowSide(_voxel, FullMass, WaterNeighborCacheNative::X_POS);
    pushed += record_.ProcessGroundWaterFlowSide(_voxel, FullMass, WaterNeighborCacheNative::Z_NEG);
    pushed += record_.ProcessGroundWaterFlowSide(_voxel, FullMass, WaterNeighborCacheNative::Z_POS);
    return pushed >= ActivityThreshold;
  }

  WaterSimulationCalcFlows& record_;
  ChunkNeighborhood around_;
};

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
  if (!AnyActiveBit(chunk.activeVoxels, chunk.activeVoxelsLength)) return;
  ++stats.chunksWithActiveVoxels;
  neighborCache.SetCenter(_chunkKey);
  const BesideChunks beside = neighborCache.LookUpBeside();
  ChunkFlowPass pass(*this, chunk, beside);
  // The rules read no active bits: the voxels that settled are cleared a word at a time.
  ActiveBitsScan scan = ScanAndClearActiveBits(chunk.activeVoxels, chunk.activeVoxelsLength,
                                               [&pass](int32_t _voxelIndex) { return pass.StaysActive(_voxelIndex); });
  pass.WriteFlows();
  neighborCache.voxelPosition = {VoxelX(scan.last), VoxelY(scan.last), VoxelZ(scan.last)};
  stats.flowCount += pass.FlowCount();
  stats.voxelsProcessed += scan.visited;
  stats.voxelsDeactivated += scan.cleared;
}

VOXELWATER_END
