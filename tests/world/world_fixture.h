// Small worlds for the host-side tests, built only through the World API.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "tests/support/engine_fixture.h"
#include "world/world.h"

namespace voxelwater::testing {

using world::World;
using world::WorldPosition;

/// Expects _call to throw an Error whose message contains each of _mentions.
template <class Error, class Call>
void ExpectErrorMentioning(Call&& _call, std::initializer_list<std::string> _mentions) {
  try {
    _call();
    ADD_FAILURE() << "no error";
  } catch (const Error& _error) {
    std::string message = _error.what();
    for (const std::string& mention : _mentions)
      EXPECT_NE(message.find(mention), std::string::npos) << "\"" << mention << "\" missing from: " << message;
  }
}

/// Adds every chunk of the rectangle _from.._to (inclusive).
inline void AddChunks(World& _world, ChunkKey _from, ChunkKey _to) {
  for (int32_t x = _from.x; x <= _to.x; ++x)
    for (int32_t z = _from.z; z <= _to.z; ++z) _world.AddChunk({x, z});
}

/// Fills the box _from.._to (inclusive) with _mass and records every voxel changed.
inline void PourWater(World& _world, WorldPosition _from, WorldPosition _to, int32_t _mass) {
  for (int32_t x = _from.x; x <= _to.x; ++x)
    for (int32_t y = _from.y; y <= _to.y; ++y)
      for (int32_t z = _from.z; z <= _to.z; ++z) {
        _world.SetMass({x, y, z}, _mass);
        _world.RecordChange({x, y, z});
      }
}

/// Four chunks around the origin, on both sides of x = 0 and z = 0, and a block of
/// water in chunk (0, 0) by its corner: a basin whose only walls are the world's
/// edge, without ground water.
inline void BuildCornerBasin(World& _world) {
  AddChunks(_world, {-1, -1}, {0, 0});
  PourWater(_world, {0, 1, 0}, {3, 6, 3}, FullMass);
}

/// A pit of 4 x 4 open voxels at y 4 in chunk (0, 0), everything else solid, with a
/// one-voxel spring in its corner (0, 4, 0).
inline void BuildSpringPit(World& _world) {
  _world.AddChunk({0, 0});
  for (int32_t section = 0; section < SectionsPerChunk; ++section) _world.FillSectionState({0, 0}, section, Solid);
  for (int32_t x = 0; x < 4; ++x)
    for (int32_t z = 0; z < 4; ++z) _world.SetState({x, 4, z}, 0);
  _world.SetGroundWater(0, 0, 4, 4);
  _world.RecordChange({0, 4, 0});
}

/// A sealed column at world (5, 5) of chunk (0, 0): a ground-water layer at y 0..9
/// and four full voxels above it. Nothing can flow sideways out of the column.
inline void BuildDrainColumn(World& _world) {
  _world.AddChunk({0, 0});
  constexpr WaterVoxelState sidesClosed = BlockedXNeg | BlockedXPos | BlockedZNeg | BlockedZPos;
  for (int32_t y = 0; y < ChunkHeight; ++y) _world.SetState({5, y, 5}, sidesClosed);
  _world.SetGroundWater(5, 5, 0, 9);
  PourWater(_world, {5, 10, 5}, {5, 13, 5}, FullMass);
}

/// Steps until the report fails or _steps have run; returns the last report.
inline world::StepReport StepMany(World& _world, int32_t _steps) {
  world::StepReport report;
  for (int32_t i = 0; i < _steps && report.Succeeded(); ++i) report = _world.Step();
  return report;
}

}  // namespace voxelwater::testing
