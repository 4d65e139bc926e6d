// Falling into the voxel below (or draining into a ground-water layer below) and
// the push of an over-full voxel into the voxel above. Both stay in one chunk.
#pragma once

#include "water/jobs/water_simulation_calc_flows.h"
#include "water/rules/flow_arithmetic.h"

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

inline int32_t WaterSimulationCalcFlows::ProcessFlowBelow(const WaterDataHandle& _chunkData, int32_t _voxelIndex,
                                                          int32_t _x, int32_t _y, int32_t _z, int32_t _mass) {
  if (_y == 0) return 0;
  if (IsFaceClosed(ReadState(_chunkData, _voxelIndex), BlockedDown)) return 0;
  int32_t below = VoxelIndex(_x, _y - 1, _z);
  WaterVoxelState belowState = ReadState(_chunkData, below);
  if (IsFaceClosed(belowState, BlockedUp)) return 0;
  if (IsInGroundWaterLayer(_chunkData, _x, _y - 1, _z)) {
    AddToFlowEntry(_chunkData.flows, _voxelIndex, -_mass);
    ++stats.flowCount;
    return _mass;
  }
  int32_t belowMass = ReceiverMass(ReadMass(_chunkData, below), belowState);
  if (belowMass < 0) return 0;
  int32_t amount = vertical_flow::FallAmount(_mass, belowMass);
  if (amount == 0) return 0;
  RecordFlow(_chunkData, _voxelIndex, below, amount);
  return amount;
}

inline int32_t WaterSimulationCalcFlows::ProcessOverfull(const WaterDataHandle& _chunkData, int32_t _voxelIndex,
                                                         int32_t _x, int32_t _y, int32_t _z, int32_t _mass) {
  if (!vertical_flow::CanPushUp(_mass)) return 0;
  if (_y + 1 >= ChunkHeight) return 0;
  if (IsFaceClosed(ReadState(_chunkData, _voxelIndex), BlockedUp)) return 0;
  int32_t above = VoxelIndex(_x, _y + 1, _z);
  WaterVoxelState aboveState = ReadState(_chunkData, above);
  if (IsFaceClosed(aboveState, BlockedDown)) return 0;
  if (IsInGroundWaterLayer(_chunkData, _x, _y + 1, _z)) return 0;
  int32_t aboveMass = ReceiverMass(ReadMass(_chunkData, above), aboveState);
  if (aboveMass < 0) return 0;
  int32_t amount = vertical_flow::PushAmount(_mass, aboveMass);
  if (amount == 0) return 0;
  RecordFlow(_chunkData, _voxelIndex, above, amount);
  return amount;
}

inline void WaterSimulationCalcFlows::RecordFlow(const WaterDataHandle& _chunkData, int32_t _from, int32_t _to,
                                                 int32_t _amount) {
  AddToFlowEntry(_chunkData.flows, _from, -_amount);
  AddToFlowEntry(_chunkData.flows, _to, _amount);
  ++stats.flowCount;
}

VOXELWATER_END
