// Random small worlds, shrunk to the smallest that still fails: every world must
// step alike on one worker and on many, in both builds, and like the plain rules
// in the middle of every step and after it, keep every mass at 0 or above, and
// keep its total mass when it has no ground water. Once from a fixed seed, the
// same worlds every run, and once from a new seed each run.
#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/detail/ExecFixture.h>

#include <sstream>
#include <vector>

#include "tests/reliability/reliability_engine.h"
#include "tests/reliability/setting_comparison.h"
#include "tests/reliability/world_recipe.h"

namespace voxelwater::reliability {

/// How RapidCheck prints a counterexample.
void showValue(const WorldRecipe& _recipe, std::ostream& _out) { _out << DescribeRecipe(_recipe); }

namespace {

using world::WorldPosition;

// With a radius of 1 and 16 columns to a chunk, the columns run from -16 up to but not including
// 32. The end is exclusive because inRange leaves out its upper bound.
constexpr int32_t GridFirstColumn = -RecipeGridRadius * ChunkSize;
constexpr int32_t GridEndColumn = (RecipeGridRadius + 1) * ChunkSize;

// Chunks are drawn independently, so a list may name the same one twice; BuildWorld adds it once.
rc::Gen<ChunkKey> GridChunk() {
  return rc::gen::apply([](int32_t _x, int32_t _z) { return ChunkKey{_x, _z}; },
                        rc::gen::inRange(-RecipeGridRadius, RecipeGridRadius + 1),
                        rc::gen::inRange(-RecipeGridRadius, RecipeGridRadius + 1));
}

rc::Gen<int32_t> Column() { return rc::gen::inRange(GridFirstColumn, GridEndColumn); }
rc::Gen<int32_t> Height() { return rc::gen::inRange(0, 24); }

// Offers the listed threshold masses and the whole range as equal alternatives, since a plain
// range would rarely land exactly on a threshold. The + 1 keeps LargestRecipeMass itself within
// the range.
rc::Gen<int32_t> Mass() {
  std::vector<int32_t> thresholds(ThresholdMasses().begin(), ThresholdMasses().end());
  return rc::gen::oneOf(rc::gen::elementOf(thresholds), rc::gen::inRange(0, LargestRecipeMass + 1));
}

// Built from a corner and extents, so the corners are always in order and shrinking the extents
// leads to a single voxel. Both corners are inclusive: 4 x 8 x 4 voxels at most. A box may stick
// out of the grid, where BuildWorld skips columns without a chunk.
rc::Gen<VoxelBox> Box() {
  return rc::gen::apply(
      [](int32_t _x, int32_t _y, int32_t _z, int32_t _dx, int32_t _dy, int32_t _dz) {
        return VoxelBox{{_x, _y, _z}, {_x + _dx, _y + _dy, _z + _dz}};
      },
      Column(), Height(), Column(), rc::gen::inRange(0, 4), rc::gen::inRange(0, 8), rc::gen::inRange(0, 4));
}

// RapidCheck's size bounds the length of a container, so a list has at most 6 elements and may be
// empty.
template <class Part>
rc::Gen<std::vector<Part>> Some(rc::Gen<Part> _part) {
  return rc::gen::resize(6, rc::gen::container<std::vector<Part>>(std::move(_part)));
}

rc::Gen<WorldRecipe> Recipe() {
  auto water = rc::gen::apply([](VoxelBox _box, int32_t _mass) { return WaterBox{_box, _mass}; }, Box(), Mass());
  auto states = rc::gen::apply([](VoxelBox _box, uint8_t _state) { return StateBox{_box, _state}; }, Box(),
                               rc::gen::oneOf(rc::gen::just(Solid), rc::gen::arbitrary<uint8_t>()));
  auto sections = rc::gen::apply([](ChunkKey _chunk, int32_t _section, int32_t _mass) { return SectionFill{_chunk, _section, _mass}; },
                                 GridChunk(), rc::gen::inRange(0, 8), Mass());
  auto groundWater = rc::gen::apply(
      [](int32_t _x, int32_t _z, int32_t _bottom, int32_t _depth) { return GroundWaterBand{_x, _z, _bottom, _bottom + _depth}; },
      Column(), Column(), Height(), rc::gen::inRange(0, 6));
  // Chunks and water must not be empty: without a chunk there is no voxel to change, and without
  // water a recipe might record no change at all.
  return rc::gen::apply(
      [](std::vector<ChunkKey> _chunks, std::vector<SectionFill> _sections, std::vector<StateBox> _states,
         std::vector<WaterBox> _water, std::vector<GroundWaterBand> _groundWater, int32_t _steps) {
        return WorldRecipe{std::move(_chunks), std::move(_sections), std::move(_states), std::move(_water),
                           std::move(_groundWater), _steps};
      },
      rc::gen::nonEmpty(Some(GridChunk())), Some(sections), Some(states), rc::gen::nonEmpty(Some(water)),
      Some(groundWater), rc::gen::inRange(1, 9));
}

/// The property, on a fixture made afresh for each generated world: every world
/// steps alike everywhere and like the plain rules, and keeps its water.
class RandomWorldProperty : public ReliabilityTest {
 public:
  void rapidCheck_fixtureSetUp() { SetUp(); }
  void TestBody() override {}
  void operator()() {
    const RunSetting settings[] = {{0, 1}, {1, OversubscribedWorkers()}, {0, 3}, {1, 2}};
    WorldRecipe recipe = *Recipe();
    if (std::optional<std::string> fault = FindFault(Engine(), recipe, settings)) RC_FAIL(*fault);
  }
  void rapidCheck_fixtureTearDown() { TearDown(); }
};

/// Checks the property on the worlds that _seed generates, with RapidCheck's other
/// settings as RC_PARAMS gives them; a failure names the seed and how to rerun it.
void CheckFromSeed(uint64_t _seed) {
  rc::detail::TestParams params = rc::detail::configuration().testParams;
  params.seed = _seed;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  rc::detail::TestMetadata metadata{std::string(test->test_suite_name()) + "/" + test->name(), test->name()};
  rc::detail::TestResult result =
      rc::detail::checkTestable(&rc::detail::ExecFixture<RandomWorldProperty>::exec, metadata, params);
  if (result.is<rc::detail::SuccessResult>()) return;
  std::ostringstream message;
  rc::detail::printResultMessage(result, message);
  FAIL() << "from seed " << _seed << " (RC_PARAMS=\"seed=" << _seed
         << "\" makes RandomWorldTest.FromARandomSeed start from it):\n"
         << message.str();
}

/// The worlds every run checks, so that a run that passes says the same each time.
constexpr uint64_t FixedSeed = 20270103;

TEST(RandomWorldTest, FromAFixedSeed) { CheckFromSeed(FixedSeed); }

/// New worlds each run: RapidCheck's seed, random unless RC_PARAMS sets one.
TEST(RandomWorldTest, FromARandomSeed) { CheckFromSeed(rc::detail::configuration().testParams.seed); }

}  // namespace
}  // namespace voxelwater::reliability
