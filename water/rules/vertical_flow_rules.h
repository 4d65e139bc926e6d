// Falling into the voxel below (or draining into a ground-water layer below) and
// the push of an over-full voxel into the voxel above. Both stay in one chunk.
#pragma once

#include "water/jobs/water_simulation_calc_flows.h"
#include "water/rules/flow_arithmetic.h"
#include "water/rules/flow_neighborhood.h"

VOXELWATER_BEGIN

namespace vertical_flow {

/// What falls from _mass into a voxel below holding _belowMass (as a receiver
/// counts it): half the room left there, at least 1; 0 when there is no room.
inline int32_t FallAmount(int32_t _mass, int32_t _belowMass) {
  int32_t room = WrappingAdd(Min(WrappingAdd(_belowMass, _mass), FullMass), -_belowMass);
  if (room <= 0) return 0;
  int32_t amount = Min(Half(room), _mass);
  return amount < 2 ? 1 : amount;
}

/// Whether _mass may push at all: the push never exceeds its excess over a full voxel.
inline bool CanPushUp(int32_t _mass) { return _mass >= FullMass && _mass - FullMass >= MinMass; }

/// What an over-full _mass pushes into a voxel above holding _aboveMass; 0 for none.
inline int32_t PushAmount(int32_t _mass, int32_t _aboveMass) {
  int32_t room = Min(_mass - FullMass, MaxCompressedMass - _aboveMass);
  if (room < MinMass) return 0;
  return Min(_mass, room);
}

}  // namespace vertical_flow

inline int32_t WaterSimulationCalcFlows::ProcessFlowBelow(VoxelNeighborhood& _voxel, int32_t _mass) {
  int32_t y = _voxel.Y();
  _voxel.NoteClosedBelow(true);
  if (y == 0 || IsFaceClosed(_voxel.State(), BlockedDown)) return 0;
  int32_t below = _voxel.Index() - VoxelsPerLayer;
  WaterVoxelState belowState = _voxel.StateInChunk(below);
  if (IsFaceClosed(belowState, BlockedUp)) return 0;
  _voxel.NoteClosedBelow(false);
  if (_voxel.IsInColumnsLayer(y - 1)) {
    _voxel.Chunk().AddToEntry(_voxel.Index(), -_mass);
    _voxel.Chunk().CountFlow();
    return _mass;
  }
  int32_t belowMass = ReceiverMass(_voxel.MassInChunk(below), belowState);
  if (belowMass < 0) return 0;
  int32_t amount = vertical_flow::FallAmount(_mass, belowMass);
  if (amount != 0) RecordFlow(_voxel.Chunk(), _voxel.Index(), below, amount);
  return amount;
}

inline int32_t WaterSimulationCalcFlows::ProcessOverfull(VoxelNeighborhood& _voxel, int32_t _mass) {
  int32_t y = _voxel.Y();
  if (!vertical_flow::CanPushUp(_mass) || y + 1 >= ChunkHeight || IsFaceClosed(_voxel.State(), BlockedUp)) return 0;
  int32_t above = _voxel.Index() + VoxelsPerLayer;
  WaterVoxelState aboveState = _voxel.StateInChunk(above);
  if (IsFaceClosed(aboveState, BlockedDown) || _voxel.IsInColumnsLayer(y + 1)) return 0;
  int32_t aboveMass = ReceiverMass(_voxel.MassInChunk(above), aboveState);
  if (aboveMass < 0) return 0;
  int32_t amount = vertical_flow::PushAmount(_mass, aboveMass);
  if (amount != 0) RecordFlow(_voxel.Chunk(), _voxel.Index(), above, amount);
  return amount;
}

inline void WaterSimulationCalcFlows::RecordFlow(ChunkNeighborhood& _chunk, int32_t _from, int32_t _to,
                                                 int32_t _amount) {
  _chunk.AddToEntry(_from, -_amount);
  _chunk.AddToEntry(_to, _amount);
  _chunk.CountFlow();
}

VOXELWATER_END
