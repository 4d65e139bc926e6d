// Falling into the voxel below (or draining into a ground-water layer below) and
// the push of an over-full voxel into the voxel above. Both stay in one chunk.
#pragma once

#include "water/jobs/water_simulation_calc_flows.h"
#include "water/rules/flow_arithmetic.h"

VOXELWATER_BEGIN

inline void WaterSimulationCalcFlows::RecordFlow(const WaterDataHandle& _chunkData, int32_t _from, int32_t _to,
                                                 int32_t _amount) {
  AddToFlowEntry(_chunkData.flows, _from, -_amount);
  AddToFlowEntry(_chunkData.flows, _to, _amount);
  ++stats.flowCount;
}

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
  int32_t room = WrappingAdd(Min(WrappingAdd(belowMass, _mass), FullMass), -belowMass);
  if (room <= 0) return 0;
  int32_t amount = Min(Half(room), _mass);
  if (amount < 2) amount = 1;
  RecordFlow(_chunkData, _voxelIndex, below, amount);
  return amount;
}

inline int32_t WaterSimulationCalcFlows::ProcessOverfull(const WaterDataHandle& _chunkData, int32_t _voxelIndex,
                                                         int32_t _x, int32_t _y, int32_t _z, int32_t _mass) {
  if (_mass < FullMass) return 0;
  if (_y + 1 >= ChunkHeight) return 0;
  if (IsFaceClosed(ReadState(_chunkData, _voxelIndex), BlockedUp)) return 0;
  int32_t above = VoxelIndex(_x, _y + 1, _z);
  WaterVoxelState aboveState = ReadState(_chunkData, above);
  if (IsFaceClosed(aboveState, BlockedDown)) return 0;
  if (IsInGroundWaterLayer(_chunkData, _x, _y + 1, _z)) return 0;
  int32_t aboveMass = ReceiverMass(ReadMass(_chunkData, above), aboveState);
  if (aboveMass < 0) return 0;
  int32_t room = Min(_mass - FullMass, MaxCompressedMass - aboveMass);
  if (room < MinMass) return 0;
  int32_t amount = Min(_mass, room);
  RecordFlow(_chunkData, _voxelIndex, above, amount);
  return amount;
}

VOXELWATER_END
