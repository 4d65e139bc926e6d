// WaterVoxelState: one byte per voxel whose bits 0 to 5 close the voxel's faces.
#pragma once

#include <cstdint>

#include "host/build_namespace.h"

namespace voxelwater {

using WaterVoxelState = uint8_t;

inline constexpr WaterVoxelState BlockedUp = 0x01;
inline constexpr WaterVoxelState BlockedDown = 0x02;
inline constexpr WaterVoxelState BlockedZPos = 0x04;
inline constexpr WaterVoxelState BlockedXNeg = 0x08;
inline constexpr WaterVoxelState BlockedZNeg = 0x10;
inline constexpr WaterVoxelState BlockedXPos = 0x20;
/// All six faces closed. Bits 6 and 7 are the host's and never tested.
inline constexpr WaterVoxelState Solid = 0x3F;

}  // namespace voxelwater

VOXELWATER_BEGIN

inline bool IsSolid(WaterVoxelState _state) { return (_state & Solid) == Solid; }
inline bool IsFaceClosed(WaterVoxelState _state, WaterVoxelState _face) { return (_state & _face) != 0; }

VOXELWATER_END
