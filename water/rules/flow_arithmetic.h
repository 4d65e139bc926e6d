// What every flow rule shares: single-precision halving and quartering, the face
// test of a horizontal offset, and adding a change to a flows entry.
#pragma once

#include <cstdint>

#include "host/build_namespace.h"
#include "host/engine_hash_map_writer.h"
#include "water/water_data_handle.h"
#include "water/water_neighbor_cache.h"
#include "water/water_voxel_state.h"

VOXELWATER_BEGIN

using FlowMap = EngineHashMapWriter<int32_t, int32_t>;

/// Convert to float, scale, truncate toward zero: exact integer halving below 2^24.
inline int32_t Half(int32_t _mass) { return static_cast<int32_t>(static_cast<float>(_mass) * 0.5f); }
inline int32_t Quarter(int32_t _mass) { return static_cast<int32_t>(static_cast<float>(_mass) * 0.25f); }

inline int32_t Min(int32_t _a, int32_t _b) { return _a < _b ? _a : _b; }
/// 32-bit addition that wraps around instead of overflowing.
inline int32_t WrappingAdd(int32_t _a, int32_t _b) {
  return static_cast<int32_t>(static_cast<uint32_t>(_a) + static_cast<uint32_t>(_b));
}

/// Whether _state closes its face toward _offset: x decides first, then z; the
/// zero offset asks whether the voxel is solid.
inline bool IsClosedToward(WaterVoxelState _state, int32_t _dx, int32_t _dz) {
  if (_dx > 0) return IsFaceClosed(_state, BlockedXPos);
  if (_dx < 0) return IsFaceClosed(_state, BlockedXNeg);
  if (_dz > 0) return IsFaceClosed(_state, BlockedZPos);
  if (_dz < 0) return IsFaceClosed(_state, BlockedZNeg);
  return IsSolid(_state);
}

/// Adds _amount to the entry of _voxelIndex, inserting it when absent.
inline void AddToFlowEntry(const EngineHashMapField& _flows, int32_t _voxelIndex, int32_t _amount) {
  int32_t& value = FlowMap(_flows.header).FindOrAdd(_voxelIndex, 0, _flows.allocator);
  value = WrappingAdd(value, _amount);
}

/// The mass a receiving voxel that takes water counts with: less than MinMass counts as empty.
inline int32_t CountedReceiverMass(int32_t _mass) { return _mass >= MinMass ? _mass : 0; }
/// A solid voxel holding less than MinMass refuses water; one holding more takes it.
inline bool RefusesWater(int32_t _mass, WaterVoxelState _state) { return _mass < MinMass && IsSolid(_state); }
/// The mass a receiving voxel counts with, or -1 when it refuses water.
inline int32_t ReceiverMass(int32_t _mass, WaterVoxelState _state) {
  return RefusesWater(_mass, _state) ? -1 : CountedReceiverMass(_mass);
}

VOXELWATER_END
