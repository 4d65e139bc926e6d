// The flow rules called one at a time on a small world: thresholds, faces, solid
// and nearly solid neighbours, ground-water layers and chunk borders.
#include <gtest/gtest.h>

#include "tests/water/rule_fixture.h"
#include "water/rules/side_flow_rules.h"
#include "water/rules/vertical_flow_rules.h"

namespace voxelwater {
namespace {

using testing::RuleTest;
using testing::SidesClosed;
using world::WorldPosition;

constexpr WorldPosition Source{5, 10, 5};
constexpr WorldPosition Below{5, 9, 5};
constexpr WorldPosition Above{5, 11, 5};

int32_t IndexOf(WorldPosition _position) {
  VoxelPosition local = world::LocalOf(_position);
  return VoxelIndex(local.x, local.y, local.z);
}

struct VerticalCase {
  const char* name;
  int32_t mass;
  int32_t otherMass;
  WaterVoxelState sourceState;
  WaterVoxelState otherState;
  bool otherInGroundWater;
  int32_t moved;
};

class VerticalRuleTest : public RuleTest {
 protected:
  void SetUp() override {
    RuleTest::SetUp();
    Fresh();
  }
  void Place(const VerticalCase& _case, WorldPosition _other) {
    World().SetMass(Source, _case.mass);
    World().SetState(Source, _case.sourceState);
    World().SetMass(_other, _case.otherMass);
    World().SetState(_other, _case.otherState);
    if (_case.otherInGroundWater) World().SetGroundWater(_other.x, _other.z, static_cast<uint8_t>(_other.y),
                                                         static_cast<uint8_t>(_other.y));
  }
};

TEST_F(VerticalRuleTest, FlowBelow) {
  const VerticalCase cases[] = {
      {"full over empty", 19500, 0, 0, 0, false, 9750},
      {"full over 19000", 19500, 19000, 0, 0, false, 250},
      {"full over full", 19500, 19500, 0, 0, false, 0},
      {"below 195 counts empty", 1000, 195, 0, 0, false, 500},
      {"below 195 and solid refuses", 1000, 195, 0, Solid, false, 0},
      {"a solid voxel's closed top refuses even at 196", 1000, 196, 0, Solid, false, 0},
      {"nearly solid below, top open, 195", 1000, 195, 0, 0x3E, false, 500},
      {"source of 1 moves 1", 1, 0, 0, 0, false, 1},
      {"source of 2 moves 1", 2, 0, 0, 0, false, 1},
      {"source of 3 moves 1", 3, 0, 0, 0, false, 1},
      {"closed bottom stops the fall", 19500, 0, BlockedDown, 0, false, 0},
      {"closed top below stops the fall", 19500, 0, 0, BlockedUp, false, 0},
      {"closed bottom stops the drain", 800, 0, BlockedDown, 0, true, 0},
      {"closed top of the layer stops the drain", 800, 0, 0, BlockedUp, true, 0},
  };
  for (const VerticalCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Place(c, Below);
    WaterSimulationCalcFlows& record = RecordAt(Source);
    int32_t moved = record.ProcessFlowBelow(World().Handle({0, 0}), IndexOf(Source), 5, 10, 5, c.mass);
    EXPECT_EQ(moved, c.moved);
    EXPECT_EQ(record.stats.flowCount, moved != 0 ? 1 : 0);
    if (moved != 0) {
      EXPECT_EQ(FlowEntry(Source), -moved);
      EXPECT_EQ(FlowEntry(Below), moved);
    } else {
      EXPECT_TRUE(FlowEntries({0, 0}).empty());
    }
  }
}

TEST_F(VerticalRuleTest, DrainIntoGroundWaterRemovesTheWholeMass) {
  Place({"", 7000, 19500, 0, 0, true, 0}, Below);
  WaterSimulationCalcFlows& record = RecordAt(Source);
  EXPECT_EQ(record.ProcessFlowBelow(World().Handle({0, 0}), IndexOf(Source), 5, 10, 5, 7000), 7000);
  EXPECT_EQ(FlowEntries({0, 0}), (std::map<int32_t, int32_t>{{IndexOf(Source), -7000}}));
  EXPECT_EQ(record.stats.flowCount, 1);
}

TEST_F(VerticalRuleTest, BottomOfTheWorldNeverFalls) {
  World().SetMass({5, 0, 5}, 19500);
  WaterSimulationCalcFlows& record = RecordAt({5, 0, 5});
  EXPECT_EQ(record.ProcessFlowBelow(World().Handle({0, 0}), IndexOf({5, 0, 5}), 5, 0, 5, 19500), 0);
}

TEST_F(VerticalRuleTest, Overfull) {
  const VerticalCase cases[] = {
      {"excess below MinMass", 19600, 0, 0, 0, false, 0},
      {"least push", 19696, 0, 0, 0, false, 196},
      {"room above limits", 40000, 50000, 0, 0, false, 8500},
      {"room of 195 above", 40000, 58305, 0, 0, false, 0},
      {"closed top", 40000, 0, BlockedUp, 0, false, 0},
      {"closed bottom above", 40000, 0, 0, BlockedDown, false, 0},
      {"ground water above", 40000, 0, 0, 0, true, 0},
      {"solid above refuses", 40000, 100, 0, Solid, false, 0},
      {"below full", 19499, 0, 0, 0, false, 0},
  };
  for (const VerticalCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Place(c, Above);
    WaterSimulationCalcFlows& record = RecordAt(Source);
    int32_t moved = record.ProcessOverfull(World().Handle({0, 0}), IndexOf(Source), 5, 10, 5, c.mass);
    EXPECT_EQ(moved, c.moved);
    if (moved != 0) {
      EXPECT_EQ(FlowEntry(Above), moved);
    }
  }
}

TEST_F(VerticalRuleTest, TopOfTheChunkIsNeverPushed) {
  World().SetMass({5, 255, 5}, 50000);
  WaterSimulationCalcFlows& record = RecordAt({5, 255, 5});
  EXPECT_EQ(record.ProcessOverfull(World().Handle({0, 0}), IndexOf({5, 255, 5}), 5, 255, 5, 50000), 0);
}

// Side flow from (5, 10, 5) toward X_NEG, into (4, 10, 5).
constexpr WorldPosition Neighbor{4, 10, 5};

struct SideCase {
  const char* name;
  int32_t mass;
  int32_t neighborMass;
  bool sourceClosedBelow;
  bool neighborClosedBelow;
  WaterVoxelState neighborState;
  int32_t moved;
};

class SideRuleTest : public RuleTest {
 protected:
  void SetUp() override {
    RuleTest::SetUp();
    Fresh();
  }
  void Floor(WorldPosition _over) { World().SetState({_over.x, _over.y - 1, _over.z}, Solid); }
};

TEST_F(SideRuleTest, ProcessFlowSide) {
  const SideCase cases[] = {
      {"two full voxels", 19500, 19500, true, true, 0, 0},
      {"full beside empty, both on a floor", 19500, 0, true, true, 0, 2437},
      {"4000 beside empty, both on a floor", 4000, 0, true, true, 0, 0},
      {"4000 beside an open drop", 4000, 0, true, false, 0, 500},
      {"alike, difference 400", 19500, 19100, true, true, 0, 100},
      {"alike, difference 300", 19500, 19200, true, true, 0, 0},
      {"10 on a floor beside a drop", 10, 0, true, false, 0, 1},
      {"3 on a floor beside a drop", 3, 0, true, false, 0, 0},
      {"150 counts as empty", 19500, 150, true, true, 0, 2437},
      {"nearly solid neighbour, open toward the source", 19500, 150, true, true, 0x1F, 2437},
      {"solid neighbour refuses", 19500, 150, true, true, Solid, 0},
      {"solid neighbour with 196 refuses too", 19500, 196, true, true, Solid, 0},
      {"closed face of the neighbour", 19500, 0, true, true, BlockedXPos, 0},
      {"fuller neighbour never receives", 6000, 9000, true, true, 0, 0},
      {"both open below", 19500, 0, false, false, 0, 2437},
  };
  for (const SideCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    World().SetMass(Source, c.mass);
    World().SetMass(Neighbor, c.neighborMass);
    World().SetState(Neighbor, c.neighborState);
    if (c.sourceClosedBelow) Floor(Source);
    if (c.neighborClosedBelow) Floor(Neighbor);
    WaterSimulationCalcFlows& record = RecordAt(Source);
    int32_t moved = record.ProcessFlowSide({0, 0}, World().Handle({0, 0}), IndexOf(Source), c.mass,
                                           WaterNeighborCacheNative::X_NEG);
    EXPECT_EQ(moved, c.moved);
    EXPECT_EQ(record.stats.flowCount, moved != 0 ? 1 : 0);
    if (moved != 0) {
      EXPECT_EQ(FlowEntry(Source), -moved);
      EXPECT_EQ(FlowEntry(Neighbor), moved);
    }
  }
}

TEST_F(SideRuleTest, ClosedSourceFaceAndGroundWaterNeighbourRefuse) {
  World().SetMass(Source, 19500);
  World().SetState(Source, BlockedXNeg);
  EXPECT_EQ(RecordAt(Source).ProcessFlowSide({0, 0}, World().Handle({0, 0}), IndexOf(Source), 19500,
                                             WaterNeighborCacheNative::X_NEG),
            0);
  World().SetState(Source, 0);
  World().SetGroundWater(Neighbor.x, Neighbor.z, 0, 20);
  EXPECT_EQ(RecordAt(Source).ProcessFlowSide({0, 0}, World().Handle({0, 0}), IndexOf(Source), 19500,
                                             WaterNeighborCacheNative::X_NEG),
            0);
}

TEST_F(SideRuleTest, AtTheBottomBothCountAsAlike) {
  World().SetMass({5, 0, 5}, 4000);
  WaterSimulationCalcFlows& record = RecordAt({5, 0, 5});
  EXPECT_EQ(record.ProcessFlowSide({0, 0}, World().Handle({0, 0}), IndexOf({5, 0, 5}), 4000,
                                   WaterNeighborCacheNative::X_NEG),
            0);
}

TEST_F(SideRuleTest, AcrossABorderTheNeighbourChunkReceivesThroughIncomingFlows) {
  World().AddChunk({-1, 0});
  ReserveBuffers({-1, 0}, 4, 4);
  WorldPosition source{0, 10, 5};
  World().SetMass(source, 19500);
  WaterSimulationCalcFlows& record = RecordAt(source);
  EXPECT_EQ(record.ProcessFlowSide({0, 0}, World().Handle({0, 0}), IndexOf(source), 19500,
                                   WaterNeighborCacheNative::X_NEG),
            2437);
  EXPECT_EQ(FlowEntries({0, 0}), (std::map<int32_t, int32_t>{{IndexOf(source), -2437}}));
  EXPECT_TRUE(FlowEntries({-1, 0}).empty());
  std::vector<IncomingFlow> incoming = Incoming({-1, 0});
  ASSERT_EQ(incoming.size(), 1u);
  EXPECT_EQ(incoming[0].voxelIndex, VoxelIndex(15, 10, 5));
  EXPECT_EQ(incoming[0].amount, 2437);
}

TEST_F(SideRuleTest, TowardAMissingChunkNothingIsRecorded) {
  WorldPosition source{0, 10, 5};
  World().SetMass(source, 19500);
  WaterSimulationCalcFlows& record = RecordAt(source);
  EXPECT_EQ(record.ProcessFlowSide({0, 0}, World().Handle({0, 0}), IndexOf(source), 19500,
                                   WaterNeighborCacheNative::X_NEG),
            0);
  EXPECT_TRUE(FlowEntries({0, 0}).empty());
  EXPECT_EQ(record.stats.flowCount, 0);
}

TEST_F(SideRuleTest, AFullIncomingBufferIsReportedAfterTheSourceEntry) {
  World().AddChunk({-1, 0});
  ReserveBuffers({-1, 0}, 0, 0);
  WorldPosition source{0, 10, 5};
  World().SetMass(source, 19500);
  WaterSimulationCalcFlows& record = RecordAt(source);
  ChunkKey center{0, 0};
  const WaterDataHandle& handle = World().Handle(center);
  struct Call {
    WaterSimulationCalcFlows* record;
    const WaterDataHandle* handle;
    int32_t index;
  } call{&record, &handle, IndexOf(source)};
  static Call* current;
  current = &call;
  engine::JobReport report = Engine().RunSingle(
      [](void*, void*, void*, void*, int32_t) {
        current->record->ProcessFlowSide({0, 0}, *current->handle, current->index, 19500,
                                         WaterNeighborCacheNative::X_NEG);
      },
      nullptr);
  EXPECT_FALSE(report.succeeded);
  EXPECT_EQ(report.exceptionType, "System.IndexOutOfRangeException");
  EXPECT_EQ(report.message, "Index 0 is outside the UnsafeFixedBuffer capacity 0");
  EXPECT_EQ(FlowEntry(source), -2437) << "the source's decrease comes first";
  EXPECT_EQ(record.stats.flowCount, 0);
}

struct SpringCase {
  const char* name;
  int32_t neighborMass;
  WaterVoxelState neighborState;
  int32_t given;
};

TEST_F(SideRuleTest, GroundWaterSpringFillsTowardFull) {
  const SpringCase cases[] = {
      {"empty", 0, 0, 2437},        {"below MinMass", 195, 0, 2437}, {"18000", 18000, 0, 187},
      {"18716", 18716, 0, 98},      {"18717", 18717, 0, 0},          {"full", 19500, 0, 0},
      {"over full", 25000, 0, 0},   {"solid", 100, Solid, 0},        {"solid with 196", 196, Solid, 0},
      {"closed face", 0, BlockedXPos, 0},
  };
  for (const SpringCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    World().SetGroundWater(Source.x, Source.z, 0, 12);
    World().SetMass(Source, FullMass);
    World().SetMass(Neighbor, c.neighborMass);
    World().SetState(Neighbor, c.neighborState);
    WaterSimulationCalcFlows& record = RecordAt(Source);
    int32_t given = record.ProcessGroundWaterFlowSide({0, 0}, 0, FullMass, WaterNeighborCacheNative::X_NEG);
    EXPECT_EQ(given, c.given);
    EXPECT_EQ(FlowEntry(Source), std::nullopt) << "the spring never runs dry";
    if (given != 0) {
      EXPECT_EQ(FlowEntry(Neighbor), given);
    }
  }
}

TEST_F(SideRuleTest, SpringRefusesGroundWaterNeighboursWeakSpringsAndClosedFaces) {
  World().SetGroundWater(Source.x, Source.z, 0, 12);
  World().SetGroundWater(Neighbor.x, Neighbor.z, 10, 10);
  EXPECT_EQ(RecordAt(Source).ProcessGroundWaterFlowSide({0, 0}, 0, FullMass, WaterNeighborCacheNative::X_NEG), 0);
  EXPECT_EQ(RecordAt(Source).ProcessGroundWaterFlowSide({0, 0}, 0, 195, WaterNeighborCacheNative::X_POS), 0);
  EXPECT_EQ(RecordAt(Source).ProcessGroundWaterFlowSide({0, 0}, BlockedXPos, FullMass,
                                                        WaterNeighborCacheNative::X_POS),
            0);
  EXPECT_EQ(RecordAt(Source).ProcessGroundWaterFlowSide({0, 0}, 0, FullMass, WaterNeighborCacheNative::X_POS),
            2437);
}

TEST_F(SideRuleTest, SpringAtABorderFeedsTheNeighbourChunk) {
  World().AddChunk({0, 1});
  ReserveBuffers({0, 1}, 4, 4);
  WorldPosition spring{7, 20, 15};
  World().SetGroundWater(spring.x, spring.z, 0, 30);
  EXPECT_EQ(RecordAt(spring).ProcessGroundWaterFlowSide({0, 0}, 0, FullMass, WaterNeighborCacheNative::Z_POS),
            2437);
  std::vector<IncomingFlow> incoming = Incoming({0, 1});
  ASSERT_EQ(incoming.size(), 1u);
  EXPECT_EQ(incoming[0].voxelIndex, VoxelIndex(7, 20, 0));
  EXPECT_EQ(RecordAt(spring).ProcessGroundWaterFlowSide({0, 0}, 0, FullMass, WaterNeighborCacheNative::X_POS),
            2437)
      << "inside the chunk";
}

}  // namespace
}  // namespace voxelwater
