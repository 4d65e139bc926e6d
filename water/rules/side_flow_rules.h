// Sideways flow into the four horizontal neighbours, also across chunk borders:
// the side rule between two voxels, and the ground-water spring feeding its
// neighbours. A neighbour in another chunk receives its share through that
// chunk's incomingFlows, since another worker may be processing it.
#pragma once

#include "water/jobs/water_simulation_calc_flows.h"
#include "water/rules/flow_arithmetic.h"

VOXELWATER_BEGIN

namespace side_flow {

/// Closed below: its own bottom face, or the top face of the voxel under it (y >= 1).
inline bool IsClosedBelow(const WaterDataHandle& _chunk, int32_t _voxelIndex, WaterVoxelState _state) {
  return IsFaceClosed(_state, BlockedDown) ||
         IsFaceClosed(ReadState(_chunk, _voxelIndex - VoxelsPerLayer), BlockedUp);
}

}  // namespace side_flow

inline void WaterSimulationCalcFlows::SendToNeighbor(ChunkKey _chunkKey, const NeighborVoxel& _neighbor,
                                                     int32_t _neighborIndex, int32_t _amount) {
  if (KeysEqual(_neighbor.key, _chunkKey))
    AddToFlowEntry(_neighbor.handle->flows, _neighborIndex, _amount);
  else
    AddThreadSafe(_neighbor.handle->incomingFlows, IncomingFlow{_neighborIndex, _amount});
  ++stats.flowCount;
}

inline int32_t WaterSimulationCalcFlows::ProcessFlowSide(ChunkKey _chunkKey, const WaterDataHandle& _chunkData,
                                                         int32_t _voxelIndex, int32_t _mass, XZOffset _xzOffset) {
  WaterVoxelState sourceState = ReadState(_chunkData, _voxelIndex);
  if (IsClosedToward(sourceState, _xzOffset.x, _xzOffset.z)) return 0;
  NeighborVoxel neighbor = neighborCache.ResolveNeighbor(_xzOffset);
  if (!neighbor.found) return 0;
  int32_t neighborIndex = VoxelIndex(neighbor.x, neighbor.y, neighbor.z);
  WaterVoxelState neighborState = ReadState(*neighbor.handle, neighborIndex);
  if (IsClosedToward(neighborState, -_xzOffset.x, -_xzOffset.z)) return 0;
  if (IsInGroundWaterLayer(*neighbor.handle, neighbor.x, neighbor.y, neighbor.z)) return 0;
  int32_t neighborMass = ReceiverMass(ReadMass(*neighbor.handle, neighborIndex), neighborState);
  if (neighborMass < 0) return 0;

  int32_t threshold = 0;
  bool unlike = neighbor.y >= 1 && side_flow::IsClosedBelow(_chunkData, _voxelIndex, sourceState) !=
                                       side_flow::IsClosedBelow(*neighbor.handle, neighborIndex, neighborState);
  if (!unlike) {
    threshold = ActivityThreshold;
    if (_mass < MinSpreadMass) return 0;
  }
  int32_t share = Min(Quarter(_mass), Half(_mass - neighborMass));
  if (share <= threshold) return 0;
  int32_t amount = Min(Half(share), _mass);
  if (amount < 2) amount = 1;

  AddToFlowEntry(_chunkData.flows, _voxelIndex, -amount);
  SendToNeighbor(_chunkKey, neighbor, neighborIndex, amount);
  return amount;
}

inline int32_t WaterSimulationCalcFlows::ProcessGroundWaterFlowSide(ChunkKey _chunkKey,
                                                                    WaterVoxelState _fromVoxelState, int32_t _mass,
                                                                    XZOffset _xzOffset) {
  if (IsClosedToward(_fromVoxelState, _xzOffset.x, _xzOffset.z)) return 0;
  NeighborVoxel neighbor = neighborCache.ResolveNeighbor(_xzOffset);
  if (!neighbor.found) return 0;
  int32_t neighborIndex = VoxelIndex(neighbor.x, neighbor.y, neighbor.z);
  WaterVoxelState neighborState = ReadState(*neighbor.handle, neighborIndex);
  if (IsClosedToward(neighborState, -_xzOffset.x, -_xzOffset.z)) return 0;
  if (IsInGroundWaterLayer(*neighbor.handle, neighbor.x, neighbor.y, neighbor.z)) return 0;
  int32_t neighborMass = ReceiverMass(ReadMass(*neighbor.handle, neighborIndex), neighborState);
  if (neighborMass < 0) return 0;

  int32_t room = FullMass - neighborMass;
  if (room < 0) room = 0;
  int32_t quarter = Min(_mass, Quarter(room));
  if (quarter < MinMass) return 0;
  int32_t amount = Min(_mass, Half(quarter));
  SendToNeighbor(_chunkKey, neighbor, neighborIndex, amount);
  return amount;
}

VOXELWATER_END
