// A small world around one voxel, and a flow calculation record with the view of
// that voxel the job builds for a visit, so the rules the job runs can be called
// one at a time and their recorded changes read back.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "engine/native_collections.h"
#include "tests/support/engine_fixture.h"
#include "water/jobs/water_simulation_calc_flows.h"
#include "water/rules/flow_neighborhood.h"
#include "world/chunk_memory.h"
#include "world/world.h"

namespace voxelwater::testing {

/// Open faces everywhere except the sides: keeps a vertical rule's voxel from also
/// spreading sideways when a test runs the whole driver.
inline constexpr WaterVoxelState SidesClosed = BlockedXNeg | BlockedXPos | BlockedZNeg | BlockedZPos;

/// A flow calculation record and the view of one voxel that its rules take.
struct RuleVisit {
  WaterSimulationCalcFlows& record;
  VoxelNeighborhood& voxel;
};

class RuleTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    NewWorld();
  }
  /// Replaces the world with a new, empty one.
  void NewWorld() {
    world_.reset();
    world_.emplace(Engine());
  }
  /// Replaces the world with one holding only chunk (0, 0).
  void Fresh() {
    NewWorld();
    World().AddChunk({0, 0});
  }
  void TearDown() override {
    voxel_.reset();
    chunk_.reset();
    world_.reset();
    EngineTest::TearDown();
  }

  world::World& World() { return *world_; }

  using Visit = RuleVisit;
  /// A record, and the rules' view of the voxel at _position built as the job
  /// builds it for a visit: the chunk's handle and the chunks beside it as its
  /// neighbour cache finds them. One visit per test case: the view remembers the
  /// flows slots it added, as it does for one chunk in the job.
  Visit VisitAt(world::WorldPosition _position) {
    record_ = {};
    record_.chunks = World().ChunkStore();
    record_.neighborCache.Construct(record_.chunks);
    record_.neighborCache.SetCenter(world::ChunkOf(_position));
    VoxelPosition local = world::LocalOf(_position);
    voxel_.reset();
    chunk_.reset();
    chunk_.emplace(record_.neighborCache.centerData, record_.neighborCache.LookUpBeside());
    voxel_.emplace(*chunk_, VoxelIndex(local.x, local.y, local.z));
    return {record_, *voxel_};
  }

  /// The flows entry of _position, if any.
  std::optional<int32_t> FlowEntry(world::WorldPosition _position) {
    const WaterDataHandle& chunk = World().Handle(world::ChunkOf(_position));
    VoxelPosition local = world::LocalOf(_position);
    const int32_t* value = FlowMap(chunk.flows.header).Find(VoxelIndex(local.x, local.y, local.z));
    return value != nullptr ? std::optional<int32_t>(*value) : std::nullopt;
  }

  /// Every flows entry of _chunk, by voxel index.
  std::map<int32_t, int32_t> FlowEntries(ChunkKey _chunk) {
    std::map<int32_t, int32_t> entries;
    FlowMap map(World().Handle(_chunk).flows.header);
    map.ForEachSlot([&](int32_t _slot) { entries[map.KeyAt(_slot)] = map.ValueAt(_slot); });
    return entries;
  }

  /// Gives the chunk's buffers room for at least this many entries.
  void ReserveBuffers(ChunkKey _chunk, int32_t _incoming, int32_t _wakes) {
    // The world sizes its buffers itself inside a step; a test calling one rule or
    // one job sizes them by hand.
    auto& handle = const_cast<WaterDataHandle&>(World().Handle(_chunk));
    world::ReserveBuffer(handle.incomingFlows, _incoming);
    world::ReserveBuffer(handle.pendingWakes, _wakes);
  }

  std::vector<IncomingFlow> Incoming(ChunkKey _chunk) {
    const UnsafeFixedBuffer<IncomingFlow>& buffer = World().Handle(_chunk).incomingFlows;
    return {buffer.header->elements, buffer.header->elements + buffer.header->count};
  }

 private:
  std::optional<world::World> world_;
  WaterSimulationCalcFlows record_{};
  std::optional<ChunkNeighborhood> chunk_;
  std::optional<VoxelNeighborhood> voxel_;
};

}  // namespace voxelwater::testing
