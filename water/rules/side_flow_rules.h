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

/// The side rule's first half, on masses alone: what a source holding _mass may
/// share with a receiver holding _receiverMass; 0 or less for nothing. A receiver
/// holding as much as the source, the usual case, ends it here.
inline int32_t SideShare(int32_t _mass, int32_t _receiverMass) {
  int32_t halfDifference = Half(_mass - _receiverMass);
  return halfDifference <= 0 ? 0 : Min(Quarter(_mass), halfDifference);
}

/// The second half: what moves of that share, 0 for nothing. _unlike() tells
/// whether exactly one of the two is closed below, which lowers the threshold
/// from ActivityThreshold to 0 and waives MinSpreadMass; it is asked only when
/// the share alone does not decide.
template <class Unlike>
inline int32_t SideAmountOfShare(int32_t _mass, int32_t _share, Unlike&& _unlike) {
  if (_share <= 0) return 0;
  bool passesAlike = _share > ActivityThreshold && _mass >= MinSpreadMass;
  if (!passesAlike && !_unlike()) return 0;
  int32_t amount = Min(Half(_share), _mass);
  return amount < 2 ? 1 : amount;
}

/// What a side flow moves from _mass to a receiver holding _receiverMass, 0 for nothing.
template <class Unlike>
inline int32_t SideAmount(int32_t _mass, int32_t _receiverMass, Unlike&& _unlike) {
  return SideAmountOfShare(_mass, SideShare(_mass, _receiverMass), _unlike);
}

/// What a spring of strength _mass gives a receiver holding _receiverMass, 0 for nothing.
inline int32_t SpringAmount(int32_t _mass, int32_t _receiverMass) {
  int32_t room = FullMass - _receiverMass;
  if (room < 0) room = 0;
  int32_t quarter = Min(_mass, Quarter(room));
  if (quarter < MinMass) return 0;
  return Min(_mass, Half(quarter));
}

}  // namespace side_flow

/// The checks both side rules make of the neighbour, in order: it exists, its face
/// toward the source is open, it lies outside the ground-water layer, and it is
/// not a solid voxel holding less than MinMass.
inline bool WaterSimulationCalcFlows::FindReceiver(const NeighborVoxel& _voxel, XZOffset _xzOffset,
                                                   SideReceiver& _receiver) const {
  _receiver.voxel = _voxel;
  if (!_voxel.found) return false;
  _receiver.index = VoxelIndex(_voxel.x, _voxel.y, _voxel.z);
  _receiver.state = ReadState(*_voxel.handle, _receiver.index);
  if (IsClosedToward(_receiver.state, -_xzOffset.x, -_xzOffset.z)) return false;
  if (IsInGroundWaterLayer(*_voxel.handle, _voxel.x, _voxel.y, _voxel.z)) return false;
  _receiver.mass = ReceiverMass(ReadMass(*_voxel.handle, _receiver.index), _receiver.state);
  return _receiver.mass >= 0;
}

inline void WaterSimulationCalcFlows::SendToNeighbor(ChunkKey _chunkKey, const NeighborVoxel& _neighbor,
                                                     int32_t _neighborIndex, int32_t _amount) {
  if (KeysEqual(_neighbor.key, _chunkKey))
    AddToFlowEntry(_neighbor.handle->flows, _neighborIndex, _amount);
  else
    AddThreadSafe(_neighbor.handle->incomingFlows, IncomingFlow{_neighborIndex, _amount});
  ++stats.flowCount;
}

inline SideSource WaterSimulationCalcFlows::SourceAt(const WaterDataHandle& _chunkData, int32_t _voxelIndex) const {
  WaterVoxelState state = ReadState(_chunkData, _voxelIndex);
  bool closedBelow = neighborCache.voxelPosition.y >= 1 && side_flow::IsClosedBelow(_chunkData, _voxelIndex, state);
  return {_voxelIndex, state, closedBelow};
}

inline int32_t WaterSimulationCalcFlows::ProcessFlowSide(ChunkKey _chunkKey, const WaterDataHandle& _chunkData,
                                                         int32_t _voxelIndex, int32_t _mass, XZOffset _xzOffset) {
  SideSource source = SourceAt(_chunkData, _voxelIndex);
  if (IsClosedToward(source.state, _xzOffset.x, _xzOffset.z)) return 0;
  SideReceiver receiver;
  if (!FindReceiver(neighborCache.ResolveNeighbor(_xzOffset), _xzOffset, receiver)) return 0;

  int32_t amount = side_flow::SideAmount(_mass, receiver.mass, [&] {
    return receiver.voxel.y >= 1 &&
           source.closedBelow != side_flow::IsClosedBelow(*receiver.voxel.handle, receiver.index, receiver.state);
  });
  if (amount == 0) return 0;

  AddToFlowEntry(_chunkData.flows, source.index, -amount);
  SendToNeighbor(_chunkKey, receiver.voxel, receiver.index, amount);
  return amount;
}

inline int32_t WaterSimulationCalcFlows::ProcessGroundWaterFlowSide(ChunkKey _chunkKey,
                                                                    WaterVoxelState _fromVoxelState, int32_t _mass,
                                                                    XZOffset _xzOffset) {
  if (IsClosedToward(_fromVoxelState, _xzOffset.x, _xzOffset.z)) return 0;
  SideReceiver receiver;
  if (!FindReceiver(neighborCache.ResolveNeighbor(_xzOffset), _xzOffset, receiver)) return 0;

  int32_t amount = side_flow::SpringAmount(_mass, receiver.mass);
  if (amount == 0) return 0;
  SendToNeighbor(_chunkKey, receiver.voxel, receiver.index, amount);
  return amount;
}

VOXELWATER_END
