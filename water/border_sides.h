// The four sides of a chunk across which a voxel's side neighbour lies in the
// chunk beside, in BesideChunks order (X_NEG, X_POS, Z_NEG, Z_POS): the axis that
// crosses, the edge a voxel must be on, and where its neighbour lies over there.
// One table, so that counting the wakes a chunk sends and sending them cannot
// disagree about a side.
#pragma once

#include <cstdint>

#include "host/build_namespace.h"
#include "water/voxel_index.h"

VOXELWATER_BEGIN

struct BorderSide {
  int32_t axisShift;  ///< where the crossing coordinate sits in a voxel index: 0 for x, 4 for z
  int32_t edge;       ///< that coordinate on this side's border: 0 or ChunkSize - 1
  int32_t across;     ///< added to a border voxel's index: its neighbour's index in the chunk beside

  constexpr bool IsOnBorder(int32_t _voxelIndex) const {
    return (_voxelIndex & (ChunkSize - 1) << axisShift) == edge << axisShift;
  }
  /// The neighbour toward this side of a voxel that is not on its border.
  constexpr int32_t InChunkNeighbor(int32_t _voxelIndex) const {
    return edge == 0 ? _voxelIndex - (1 << axisShift) : _voxelIndex + (1 << axisShift);
  }
  /// The neighbour of a border voxel, as an index of the chunk beside.
  constexpr int32_t AcrossBorder(int32_t _voxelIndex) const { return _voxelIndex + across; }
};

inline constexpr BorderSide BorderSides[4] = {
    {0, 0, ChunkSize - 1},
    {0, ChunkSize - 1, -(ChunkSize - 1)},
    {4, 0, (ChunkSize - 1) * ChunkSize},
    {4, ChunkSize - 1, -(ChunkSize - 1) * ChunkSize},
};

VOXELWATER_END
