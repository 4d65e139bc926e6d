// The flow rules the calculation job runs, called one at a time on a small world
// through the view the job builds for a visit: thresholds on both sides, faces,
// solid and nearly solid neighbours, receivers counted as empty, ground-water
// layers and chunk borders.
#include <gtest/gtest.h>

#include "tests/water/rule_fixture.h"
#include "water/rules/side_flow_rules.h"
#include "water/rules/vertical_flow_rules.h"

namespace voxelwater {
namespace {

using testing::RuleTest;
using testing::SidesClosed;
using world::WorldPosition;

// Calls the vertical, side and spring rules directly on one visited voxel and compares the amount
// returned with the flow entries and the flow count left behind. The table tests start each case
// with a fresh world, set masses and states for the source and one other voxel, build the view
// with VisitAt() and call one rule. A rule returns the mass it moved, or 0 when it refuses. The
// mass to work with is an argument, so a caller that runs two rules in a row has to pass what the
// first one left.
constexpr WorldPosition Source{5, 10, 5};
constexpr WorldPosition Below{5, 9, 5};
constexpr WorldPosition Above{5, 11, 5};

int32_t IndexOf(WorldPosition _position) {
  VoxelPosition local = world::LocalOf(_position);
  return VoxelIndex(local.x, local.y, local.z);
}

// A moved of 0 means that the rule must refuse; otherwise the source loses and the other voxel
// gains exactly this amount.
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
    // A layer one voxel high, so the source beside it stays an ordinary voxel.
    if (_case.otherInGroundWater) World().SetGroundWater(_other.x, _other.z, static_cast<uint8_t>(_other.y),
                                                         static_cast<uint8_t>(_other.y));
  }
};

// Half of the smaller of the source's mass and the room below falls: 19500 over 19000 has a room
// of 500 and moves 250. A source of 1 still moves 1 rather than 0. Up to 195 below counts as
// empty, so 195 leaves a room of 19500, while 196 leaves 19304 and moves 9652.
TEST_F(VerticalRuleTest, FlowBelow) {
  const VerticalCase cases[] = {
      {"full over empty", 19500, 0, 0, 0, false, 9750},
      {"full over 19000", 19500, 19000, 0, 0, false, 250},
      {"full over full", 19500, 19500, 0, 0, false, 0},
      {"below 195 counts empty", 1000, 195, 0, 0, false, 500},
      {"195 below counts empty: the room is half a full voxel", 19500, 195, 0, 0, false, 9750},
      {"196 below counts with its mass", 19500, 196, 0, 0, false, 9652},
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
    // A new world for each case, so the entries and the count checked below come from this one
    // call.
    Fresh();
    Place(c, Below);
    Visit visit = VisitAt(Source);
    int32_t moved = visit.record.ProcessFlowBelow(visit.voxel, c.mass);
    EXPECT_EQ(moved, c.moved);
    // A fall counts as one flow although it writes two entries.
    EXPECT_EQ(visit.voxel.Chunk().FlowCount(), moved != 0 ? 1 : 0);
    if (moved != 0) {
      EXPECT_EQ(FlowEntry(Source), -moved);
      EXPECT_EQ(FlowEntry(Below), moved);
    } else {
      // A refusal must leave no entry at all, not even one of 0.
      EXPECT_TRUE(FlowEntries({0, 0}).empty());
    }
  }
}

TEST_F(VerticalRuleTest, DrainIntoGroundWaterRemovesTheWholeMass) {
  // The layer is full, yet all 7000 go: a drain needs no room, is not halved and writes no entry
  // for the layer.
  Place({"", 7000, 19500, 0, 0, true, 0}, Below);
  Visit visit = VisitAt(Source);
  EXPECT_EQ(visit.record.ProcessFlowBelow(visit.voxel, 7000), 7000);
  EXPECT_EQ(FlowEntries({0, 0}), (std::map<int32_t, int32_t>{{IndexOf(Source), -7000}}));
  EXPECT_EQ(visit.voxel.Chunk().FlowCount(), 1);
}

TEST_F(VerticalRuleTest, BottomOfTheWorldNeverFalls) {
  // No voxel lies below y 0, so even a full one keeps its water.
  World().SetMass({5, 0, 5}, 19500);
  Visit visit = VisitAt({5, 0, 5});
  EXPECT_EQ(visit.record.ProcessFlowBelow(visit.voxel, 19500), 0);
}

// The smaller of the excess over 19500 and the room up to 58500 above is pushed, without halving.
// 40000 has an excess of 20500, but 50000 above leaves a room of 8500, which limits it. Excess and
// room both have to reach 196. Up to 195 above counts as empty: 80000 moves 58500 over 195 and
// 58304 over 196.
TEST_F(VerticalRuleTest, Overfull) {
  const VerticalCase cases[] = {
      {"excess below MinMass", 19600, 0, 0, 0, false, 0},
      {"least push", 19696, 0, 0, 0, false, 196},
      {"excess of 195", 19695, 0, 0, 0, false, 0},
      {"room above limits", 40000, 50000, 0, 0, false, 8500},
      {"room of 195 above", 40000, 58305, 0, 0, false, 0},
      {"room of 196 above", 40000, 58304, 0, 0, false, 196},
      {"195 above counts empty", 80000, 195, 0, 0, false, 58500},
      {"196 above counts with its mass", 80000, 196, 0, 0, false, 58304},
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
    Visit visit = VisitAt(Source);
    int32_t moved = visit.record.ProcessOverfull(visit.voxel, c.mass);
    EXPECT_EQ(moved, c.moved);
    EXPECT_EQ(visit.voxel.Chunk().FlowCount(), moved != 0 ? 1 : 0);
    if (moved != 0) {
      EXPECT_EQ(FlowEntry(Source), -moved);
      EXPECT_EQ(FlowEntry(Above), moved);
    }
  }
}

TEST_F(VerticalRuleTest, TopOfTheChunkIsNeverPushed) {
  // The excess of 30500 would be enough to push, but y 255 is the last voxel of the column.
  World().SetMass({5, 255, 5}, 50000);
  Visit visit = VisitAt({5, 255, 5});
  EXPECT_EQ(visit.record.ProcessOverfull(visit.voxel, 50000), 0);
}

// Side flow from (5, 10, 5) toward X_NEG, into (4, 10, 5).
constexpr WorldPosition Neighbor{4, 10, 5};

// The two flags decide whether the voxels are alike, that is both closed or both open below.
// Between alike voxels the rule asks for more water before it moves some.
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
  // Closes a voxel from below by making the one under it solid, so the voxel's own state stays as
  // the case set it.
  void Floor(WorldPosition _over) { World().SetState({_over.x, _over.y - 1, _over.z}, Solid); }
};

// The share is half the difference in mass, or a quarter of the source's mass if the neighbour
// counts as empty; half the share moves. 19500 beside 19108 differ by 392, so the share is 196 and
// 98 move. Alike voxels need a share above 195, or a mass above 4875 beside an empty one. Unlike
// voxels need a share of 1 and move at least 1, as with 4 beside a drop.
TEST_F(SideRuleTest, ProcessFlowSide) {
  const SideCase cases[] = {
      {"two full voxels", 19500, 19500, true, true, 0, 0},
      {"full beside empty, both on a floor", 19500, 0, true, true, 0, 2437},
      {"4000 beside empty, both on a floor", 4000, 0, true, true, 0, 0},
      {"4000 beside an open drop", 4000, 0, true, false, 0, 500},
      {"alike, difference 400", 19500, 19100, true, true, 0, 100},
      {"alike, difference 300", 19500, 19200, true, true, 0, 0},
      {"alike, share 196", 19500, 19108, true, true, 0, 98},
      {"alike, share 195", 19500, 19110, true, true, 0, 0},
      {"alike, 4876 beside empty", 4876, 0, true, true, 0, 609},
      {"alike, 4875 beside empty", 4875, 0, true, true, 0, 0},
      {"unlike, share 1", 4, 0, true, false, 0, 1},
      {"10 on a floor beside a drop", 10, 0, true, false, 0, 1},
      {"3 on a floor beside a drop", 3, 0, true, false, 0, 0},
      {"150 counts as empty", 19500, 150, true, true, 0, 2437},
      {"195 counts as empty: the share is a quarter", 250, 195, true, false, 0, 31},
      {"196 counts with its mass", 250, 196, true, false, 0, 13},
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
    Visit visit = VisitAt(Source);
    // No fall was tried in this visit, so the rule has to find out for itself whether the source
    // is closed below.
    int32_t moved = visit.record.ProcessFlowSide(visit.voxel, c.mass, WaterNeighborCacheNative::X_NEG);
    EXPECT_EQ(moved, c.moved);
    EXPECT_EQ(visit.voxel.Chunk().FlowCount(), moved != 0 ? 1 : 0);
    if (moved != 0) {
      EXPECT_EQ(FlowEntry(Source), -moved);
      EXPECT_EQ(FlowEntry(Neighbor), moved);
    }
  }
}

/// The side rule of the voxel at _source toward _offset, as a visit runs it.
int32_t SideFlowAt(testing::RuleVisit _visit, int32_t _mass, XZOffset _offset = WaterNeighborCacheNative::X_NEG) {
  return _visit.record.ProcessFlowSide(_visit.voxel, _mass, _offset);
}

// In a visit the fall comes first and tells the side rule whether the source is
// closed below, as it finds out on every path.
TEST_F(SideRuleTest, AfterTheFallTheSideRuleKnowsWhetherTheSourceIsClosedBelow) {
  struct Case {
    const char* name;
    WaterVoxelState sourceState;
    bool sourceOnAFloor;
    bool neighborOnAFloor;
    int32_t fallen;
    int32_t spread;
  };
  const Case cases[] = {
      {"open below beside a floor: unlike", 0, false, true, 2000, 250},
      {"open below beside an open drop: alike, too little to spread", 0, false, false, 2000, 0},
      {"closed bottom beside an open drop: unlike", BlockedDown, false, false, 0, 500},
      {"on a floor beside an open drop: unlike", 0, true, false, 0, 500},
      {"on a floor beside a floor: alike", 0, true, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    // 4000 is below 4875, so the result tells alike from unlike: an alike pair moves nothing, an
    // unlike one an eighth.
    World().SetMass(Source, 4000);
    World().SetState(Source, c.sourceState);
    if (c.sourceOnAFloor) Floor(Source);
    if (c.neighborOnAFloor) Floor(Neighbor);
    Visit visit = VisitAt(Source);
    int32_t fallen = visit.record.ProcessFlowBelow(visit.voxel, 4000);
    EXPECT_EQ(fallen, c.fallen);
    // Has to be the same visit, since its record carries what the fall found out. After a fall of
    // 2000 the other 2000 are offered, and an eighth of that is 250.
    EXPECT_EQ(SideFlowAt(visit, 4000 - fallen), c.spread);
  }
}

TEST_F(SideRuleTest, ClosedSourceFaceAndGroundWaterNeighbourRefuse) {
  World().SetMass(Source, 19500);
  World().SetState(Source, BlockedXNeg);
  EXPECT_EQ(SideFlowAt(VisitAt(Source), 19500), 0);
  // Opens the face again, so that the second refusal comes from the ground water alone.
  World().SetState(Source, 0);
  World().SetGroundWater(Neighbor.x, Neighbor.z, 0, 20);
  EXPECT_EQ(SideFlowAt(VisitAt(Source), 19500), 0);
}

TEST_F(SideRuleTest, AtTheBottomBothCountAsAlike) {
  World().SetMass({5, 0, 5}, 4000);
  // Neither voxel has one below it. Taken as unlike they would move 500; the 0 shows that they
  // count as alike.
  EXPECT_EQ(SideFlowAt(VisitAt({5, 0, 5}), 4000), 0);
}

TEST_F(SideRuleTest, AcrossABorderTheNeighbourChunkReceivesThroughIncomingFlows) {
  World().AddChunk({-1, 0});
  ReserveBuffers({-1, 0}, 4, 4);
  WorldPosition source{0, 10, 5};
  World().SetMass(source, 19500);
  EXPECT_EQ(SideFlowAt(VisitAt(source), 19500), 2437);
  EXPECT_EQ(FlowEntries({0, 0}), (std::map<int32_t, int32_t>{{IndexOf(source), -2437}}));
  EXPECT_TRUE(FlowEntries({-1, 0}).empty());
  std::vector<IncomingFlow> incoming = Incoming({-1, 0});
  ASSERT_EQ(incoming.size(), 1u);
  // The index is the one in the receiving chunk: world x -1 is local x 15 there.
  EXPECT_EQ(incoming[0].voxelIndex, VoxelIndex(15, 10, 5));
  EXPECT_EQ(incoming[0].amount, 2437);
}

TEST_F(SideRuleTest, TowardAMissingChunkNothingIsRecorded) {
  WorldPosition source{0, 10, 5};
  World().SetMass(source, 19500);
  Visit visit = VisitAt(source);
  // The refusal has to come before the source's entry is written, or water would leave the source
  // and arrive nowhere.
  EXPECT_EQ(SideFlowAt(visit, 19500), 0);
  EXPECT_TRUE(FlowEntries({0, 0}).empty());
  EXPECT_EQ(visit.voxel.Chunk().FlowCount(), 0);
}

TEST_F(SideRuleTest, AFullIncomingBufferIsReportedAfterTheSourceEntry) {
  World().AddChunk({-1, 0});
  ReserveBuffers({-1, 0}, 0, 0);
  WorldPosition source{0, 10, 5};
  World().SetMass(source, 19500);
  // The lambda is passed without captures, so it reaches the visit through a static pointer. The
  // pointer refers to a local of this test and must not be used after it ends.
  static Visit* current;
  Visit visit = VisitAt(source);
  current = &visit;
  engine::JobReport report = Engine().RunSingle(
      [](void*, void*, void*, void*, int32_t) { SideFlowAt(*current, 19500); }, nullptr);
  EXPECT_FALSE(report.succeeded);
  EXPECT_EQ(report.exceptionType, "System.IndexOutOfRangeException");
  EXPECT_EQ(report.message, "Index 0 is outside the UnsafeFixedBuffer capacity 0");
  EXPECT_EQ(FlowEntry(source), -2437) << "the source's decrease comes first";
  // A flow is counted after both of its sides are recorded, so this one stays uncounted while the
  // source's entry remains.
  EXPECT_EQ(visit.voxel.Chunk().FlowCount(), 0);
}

struct SpringCase {
  const char* name;
  int32_t neighborMass;
  WaterVoxelState neighborState;
  int32_t given;
};

int32_t SpringFlowAt(testing::RuleVisit _visit, int32_t _mass, XZOffset _offset) {
  return _visit.record.ProcessGroundWaterFlowSide(_visit.voxel, _mass, _offset);
}

// The share is a quarter of the neighbour's room up to 19500, and half of it is given: 18000
// leaves 1500, the share is 375 and 187 are given. The share has to be above 195: 18716 leaves
// 784, a share of 196, and gets 98; 18717 leaves 783, a share of 195, and gets nothing.
TEST_F(SideRuleTest, GroundWaterSpringFillsTowardFull) {
  const SpringCase cases[] = {
      {"empty", 0, 0, 2437},        {"below MinMass", 195, 0, 2437}, {"18000", 18000, 0, 187},
      {"196", 196, 0, 2413},        {"18716", 18716, 0, 98},         {"18717", 18717, 0, 0},          {"full", 19500, 0, 0},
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
    Visit visit = VisitAt(Source);
    int32_t given = SpringFlowAt(visit, FullMass, WaterNeighborCacheNative::X_NEG);
    EXPECT_EQ(given, c.given);
    // The gift counts as one flow although the spring itself gets no entry.
    EXPECT_EQ(visit.voxel.Chunk().FlowCount(), given != 0 ? 1 : 0);
    EXPECT_EQ(FlowEntry(Source), std::nullopt) << "the spring never runs dry";
    if (given != 0) {
      EXPECT_EQ(FlowEntry(Neighbor), given);
    }
  }
}

TEST_F(SideRuleTest, SpringRefusesGroundWaterNeighboursWeakSpringsAndClosedFaces) {
  World().SetGroundWater(Source.x, Source.z, 0, 12);
  // This layer covers y 10 alone, the height of the spring, which is enough for the refusal.
  World().SetGroundWater(Neighbor.x, Neighbor.z, 10, 10);
  EXPECT_EQ(SpringFlowAt(VisitAt(Source), FullMass, WaterNeighborCacheNative::X_NEG), 0);
  EXPECT_EQ(SpringFlowAt(VisitAt(Source), 195, WaterNeighborCacheNative::X_POS), 0);
  // The spring's own mass limits the share before it is halved: the empty neighbour would allow
  // 4875, but a mass of 196 gives 98.
  EXPECT_EQ(SpringFlowAt(VisitAt(Source), 196, WaterNeighborCacheNative::X_POS), 98) << "the weakest spring that gives";
  World().SetState(Source, BlockedXPos);
  EXPECT_EQ(SpringFlowAt(VisitAt(Source), FullMass, WaterNeighborCacheNative::X_POS), 0);
  World().SetState(Source, 0);
  // The same call with the face open again, which shows that the closed face alone caused the
  // refusal above.
  EXPECT_EQ(SpringFlowAt(VisitAt(Source), FullMass, WaterNeighborCacheNative::X_POS), 2437);
}

TEST_F(SideRuleTest, SpringAtABorderFeedsTheNeighbourChunk) {
  World().AddChunk({0, 1});
  ReserveBuffers({0, 1}, 4, 4);
  WorldPosition spring{7, 20, 15};
  World().SetGroundWater(spring.x, spring.z, 0, 30);
  EXPECT_EQ(SpringFlowAt(VisitAt(spring), FullMass, WaterNeighborCacheNative::Z_POS), 2437);
  std::vector<IncomingFlow> incoming = Incoming({0, 1});
  ASSERT_EQ(incoming.size(), 1u);
  // World z 16 is local z 0 in chunk {0, 1}.
  EXPECT_EQ(incoming[0].voxelIndex, VoxelIndex(7, 20, 0));
  // The amount matches the one sent across the border: a border changes where the water is
  // recorded, not how much is given.
  EXPECT_EQ(SpringFlowAt(VisitAt(spring), FullMass, WaterNeighborCacheNative::X_POS), 2437) << "inside the chunk";
}

}  // namespace
}  // namespace voxelwater
