// Sideways flow into the four horizontal neighbours, also across chunk borders:
// the side rule between two voxels, and the ground-water spring feeding its
// neighbours. A neighbour in another chunk receives its share through that
// chunk's incomingFlows, since another worker may be processing it.
//
// Each rule's checks only read, so they run cheapest first: a neighbour that can
// take nothing is told so by the masses before its state or ground water is read.
#pragma once

#include "water/jobs/water_simulation_calc_flows.h"
#include "water/rules/flow_arithmetic.h"
#include "water/rules/flow_neighborhood.h"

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

/// What a spring of strength _mass gives a receiver holding _receiverMass, 0 for nothing.
inline int32_t SpringAmount(int32_t _mass, int32_t _receiverMass) {
  int32_t room = FullMass - _receiverMass;
  if (room < 0) room = 0;
  int32_t quarter = Min(_mass, Quarter(room));
  if (quarter < MinMass) return 0;
  return Min(_mass, Half(quarter));
}

/// The neighbour toward _offset, when the source's face lets water reach it and
/// the store has its chunk.
inline bool Reach(const VoxelNeighborhood& _voxel, XZOffset _offset, SideVoxel& _neighbor) {
  if (IsClosedToward(_voxel.State(), _offset.x, _offset.z)) return false;
  _neighbor = _voxel.Beside(_offset);
  return _neighbor.chunk != nullptr;
}

/// The last checks of a receiver holding _state: its face toward the source is
/// open and it lies outside the ground-water layer.
inline bool Receives(const SideVoxel& _neighbor, WaterVoxelState _state, XZOffset _offset) {
  if (IsClosedToward(_state, -_offset.x, -_offset.z)) return false;
  return !IsInGroundWaterLayer(_neighbor.chunk->groundWaterColumns[ColumnIndex(_neighbor.index)],
                               VoxelY(_neighbor.index));
}

}  // namespace side_flow

inline int32_t WaterSimulationCalcFlows::ProcessFlowSide(VoxelNeighborhood& _voxel, int32_t _mass,
                                                         XZOffset _xzOffset) {
  SideVoxel neighbor;
  if (!side_flow::Reach(_voxel, _xzOffset, neighbor)) return 0;
  // The share is known from the masses before the state is read: a solid receiver
  // below MinMass refuses anyway.
  int32_t share = side_flow::SideShare(_mass, CountedReceiverMass(neighbor.mass));
  if (share <= 0) return 0;
  WaterVoxelState state = _voxel.StateOf(neighbor);
  if (RefusesWater(neighbor.mass, state)) return 0;
  int32_t amount = side_flow::SideAmountOfShare(_mass, share, [&] {
    return _voxel.Y() >= 1 &&
           _voxel.IsClosedBelow() != side_flow::IsClosedBelow(*neighbor.chunk, neighbor.index, state);
  });
  if (amount == 0 || !side_flow::Receives(neighbor, state, _xzOffset)) return 0;
  _voxel.Chunk().AddToEntry(_voxel.Index(), -amount);
  _voxel.Chunk().Send(neighbor, amount);
  _voxel.Chunk().CountFlow();
  return amount;
}

inline int32_t WaterSimulationCalcFlows::ProcessGroundWaterFlowSide(VoxelNeighborhood& _voxel, int32_t _mass,
                                                                    XZOffset _xzOffset) {
  SideVoxel neighbor;
  if (!side_flow::Reach(_voxel, _xzOffset, neighbor)) return 0;
  WaterVoxelState state = _voxel.StateOf(neighbor);
  int32_t receiverMass = ReceiverMass(neighbor.mass, state);
  if (receiverMass < 0) return 0;
  int32_t amount = side_flow::SpringAmount(_mass, receiverMass);
  if (amount == 0 || !side_flow::Receives(neighbor, state, _xzOffset)) return 0;
  _voxel.Chunk().Send(neighbor, amount);
  _voxel.Chunk().CountFlow();
  return amount;
}

VOXELWATER_END
