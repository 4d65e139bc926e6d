// The worlds the benchmarks measure (the simulator's flood and dam break, the
// flood and a river over large worlds, and a few small ones built through the
// World API), and the snapshots they start
// from: each scenario is built and run up to its measured part once per process,
// saved, and every measurement loads that same state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "engine/engine.h"
#include "world/world.h"

namespace voxelwater::bench {

enum class ScenarioKind {
  Flood8,     ///< the simulator's flood cut to 8 x 8 chunks
  Flood16,    ///< the simulator's flood: 16 x 16 chunks of hills, a lake from the west edge
  Flood32,    ///< the flood over 32 x 32 chunks: its lake at the west edge of every 16 chunks, all along z
  Flood64,    ///< the same over 64 x 64 chunks
  River64,    ///< 64 x 64 chunks, a few percent active: a river down terraces through a lake
  DamBreak,   ///< the simulator's dam break: a wall of water let go into a basin of 4 x 2 chunks
  DamSettled, ///< the dam break after most of its water has come to rest
  Idle16,     ///< 4 x 4 chunks of still water: nothing active
  Idle1024,   ///< 32 x 32 chunks of still water: nothing active
  Idle4096,   ///< 64 x 64 chunks of still water: nothing active
  Tiny,       ///< a small basin of 2 x 2 chunks, for checks that compare implementations
};

struct Scenario {
  ScenarioKind kind;
  std::string name;
  int32_t warmUpSteps;  ///< steps run before the snapshot
};

const Scenario& ScenarioOf(ScenarioKind _kind);

/// Builds the scenario's world from nothing and records its water as changed.
world::World BuildWorld(engine::Engine& _engine, ScenarioKind _kind, const world::WorldOptions& _options = {});

/// Whether the scenario's water has settled by its measured part (nothing active).
bool IsIdle(ScenarioKind _kind);

/// The scenario's world built and run up to its measured part.
world::World WarmedUpWorld(engine::Engine& _engine, ScenarioKind _kind, const world::WorldOptions& _options = {});

/// The saved state the measurements start from, made on first use with _engine.
const std::filesystem::path& Snapshot(engine::Engine& _engine, ScenarioKind _kind);

}  // namespace voxelwater::bench
