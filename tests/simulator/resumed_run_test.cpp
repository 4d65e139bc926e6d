// A run saved and resumed goes on exactly where it stopped: the same digest, the
// same frame names, the same chart as one unbroken run, for every built-in scenario.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "simulator/builtin_scenarios.h"
#include "simulator/run_state.h"
#include "simulator/user_error.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/program_run.h"
#include "tests/support/test_folder.h"
#include "world/world.h"

namespace voxelwater::simulator {
namespace {

// Checks that a run split by a save ends like an unbroken one, and that damaged run states are
// refused. RunJson runs the program in the fixture's emptied folder and returns its JSON;
// SavedRun, Bytes and Frames then read back the worlds and pictures it left there. The order of
// runs matters, because the second part loads the world the first part saved. The later tests run
// no program: they encode states, alter them and look for the refusal's text.
class ResumedRunTest : public testing::EngineTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    folder = testing::TestFolder("voxelwater-resumed");
    // Files left by an earlier run would otherwise be counted by Frames or taken for fresh output.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
  }
  void TearDown() override {
    std::filesystem::remove_all(folder);
    EngineTest::TearDown();
  }

  // Takes the arguments by value, to append the common ones to its own copy. A failed run is
  // recorded with its error text and gives null JSON; looking up a key in that gives null instead
  // of throwing, so the caller's comparisons still run.
  nlohmann::json RunJson(std::vector<std::string> _arguments) {
    _arguments.insert(_arguments.end(), {"--threads", "2", "--quiet", "--json"});
    testing::ProgramOutcome outcome = testing::RunProgram(VOXELWATER_PROGRAM, _arguments, folder);
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    return outcome.exitCode == 0 ? nlohmann::json::parse(outcome.out) : nlohmann::json();
  }

  RunState SavedRun(const std::string& _file) {
    world::World saved = world::World::Load(Engine(), folder / _file);
    return DecodeRunState(saved.RunState(), _file);
  }

  // Reads through the stream buffer, which skips no whitespace bytes. A file that cannot be opened
  // gives an empty vector.
  static std::vector<char> Bytes(const std::filesystem::path& _path) {
    std::ifstream file(_path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }

  /// The frames --every drew into _out, by name.
  std::set<std::string> Frames(const std::string& _out) const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder / _out)) {
      std::string name = entry.path().filename().string();
      // The closing pictures top.png and section.png have no hyphen in their names and are left
      // out.
      if (name.find('-') != std::string::npos) names.insert(name);
    }
    return names;
  }

  std::filesystem::path folder;
};

// The split run takes 7 steps and then 6, against 13 in one go. With a frame every 4 steps the
// first part draws steps 0 and 4, so the second must go on with 8 and 12. Counting from its own
// start it would draw other steps, and the frame names would differ.
TEST_P(ResumedRunTest, GoesOnLikeOneUnbrokenRun) {
  if (GetParam() == "flood" && !VOXELWATER_RELEASE_BUILD) GTEST_SKIP() << "the flood in the release build only";
  const std::string name = GetParam();
  nlohmann::json whole =
      RunJson({"run", name, "--steps", "13", "--out", "whole", "--every", "4", "--save", "whole.world"});
  RunJson({"run", name, "--steps", "7", "--out", "parts", "--every", "4", "--save", "part.world"});
  nlohmann::json rest =
      RunJson({"run", "--load", "part.world", "--steps", "6", "--out", "parts", "--every", "4", "--save", "rest.world"});

  EXPECT_EQ(rest["digest"], whole["digest"]);
  EXPECT_EQ(rest["scenario"], name) << "named as it was saved";
  // The program reports the steps of this call, 6; the state it saves holds the total, 13.
  EXPECT_EQ(rest["steps"], 6);
  // Into the same folder: the frames of steps 0 to 12 once each, none drawn over.
  EXPECT_EQ(Frames("parts"), Frames("whole"));
  // Steps 0, 4, 8 and 12 give two frames each. The fixed count keeps two equally empty sets from
  // passing.
  EXPECT_EQ(Frames("whole").size(), 8u);
  // Drawn to the scales the first part fixed, the end looks as the unbroken run's does.
  for (const std::string picture : {"top.png", "section.png"})
    EXPECT_TRUE(Bytes(folder / "parts" / picture) == Bytes(folder / "whole" / picture)) << picture;

  RunState unbroken = SavedRun("whole.world"), resumed = SavedRun("rest.world");
  EXPECT_EQ(resumed.step, 13);
  EXPECT_EQ(resumed.scenario, name);
  EXPECT_EQ(resumed.rainGenerator, unbroken.rainGenerator);
  EXPECT_EQ(resumed.historyStride, unbroken.historyStride);
  ASSERT_TRUE(resumed.pictures.has_value());
  EXPECT_EQ(resumed.pictures->section.at, unbroken.pictures->section.at);
  // The chart draws these records. The masses are weighed as often as a time
  // budget allows, in an unbroken run too, so they are compared where both runs
  // weighed them.
  ASSERT_EQ(resumed.history.size(), unbroken.history.size());
  for (size_t i = 0; i < resumed.history.size(); ++i) {
    const StepRecord &a = unbroken.history[i], &b = resumed.history[i];
    SCOPED_TRACE("record of step " + std::to_string(a.step));
    EXPECT_EQ(b.step, a.step);
    EXPECT_EQ(b.activeVoxels, a.activeVoxels);
    EXPECT_EQ(b.flows, a.flows);
    EXPECT_EQ(b.activeChunks, a.activeChunks);
    if (a.massKnown && b.massKnown) {
      EXPECT_EQ(b.totalMass, a.totalMass);
      EXPECT_EQ(b.freeWater, a.freeWater);
    }
  }
}

// Built from the catalogue, so a scenario added there is tested here without a change.
std::vector<std::string> BuiltinNames() {
  std::vector<std::string> names;
  for (const BuiltinScenario& builtin : BuiltinScenarios()) names.emplace_back(builtin.name);
  return names;
}

INSTANTIATE_TEST_SUITE_P(Everyone, ResumedRunTest, ::testing::ValuesIn(BuiltinNames()),
                         [](const ::testing::TestParamInfo<std::string>& _info) {
                           std::string name = _info.param;
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so dam-break becomes dam_break.
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST(RunStateTest, BytesThatAreNoRunStateAreRefusedByName) {
  const std::vector<uint8_t> garbage{0xff, 0x00, 0x13};
  try {
    // The test makes no file odd.world; the name is passed so that the refusal can cite it.
    DecodeRunState(garbage, "odd.world");
    ADD_FAILURE() << "decoded";
  } catch (const UserError& _error) {
    EXPECT_NE(std::string(_error.what()).find("the run saved with odd.world cannot be read"), std::string::npos)
        << _error.what();
  }
}

TEST(RunStateTest, PictureScalesComeBackAndImpossibleOnesAreRefused) {
  RunState state;
  state.pictures = PictureLayout{{Axis::Z, 17}, {4, 13, 37, 0, 46, true}};
  RunState back = DecodeRunState(EncodeRunState(state), "w.world");
  ASSERT_TRUE(back.pictures.has_value());
  EXPECT_EQ(back.pictures->section.along, Axis::Z);
  EXPECT_EQ(back.pictures->section.at, 17);
  EXPECT_EQ(back.pictures->scales.deepest, 37);
  EXPECT_EQ(back.pictures->scales.sectionTop, 46);
  EXPECT_FALSE(DecodeRunState(EncodeRunState(RunState{}), "w.world").pictures.has_value()) << "a run without pictures";

  // Only the scales change and the section plane stays as accepted above, so a refusal is due to
  // the scales. In turn: a section from 40 up to 30, a section top of 1000 where heights end at
  // 255, a deepest of 0, and a first value of 20 above the second, 13.
  for (PictureScales impossible : {PictureScales{4, 13, 37, 40, 30, true}, PictureScales{4, 13, 37, 0, 1000, true},
                                   PictureScales{4, 13, 0, 0, 46, true}, PictureScales{20, 13, 37, 0, 46, true}}) {
    state.pictures->scales = impossible;
    EXPECT_THROW(DecodeRunState(EncodeRunState(state), "w.world"), UserError)
        << impossible.sectionBottom << " to " << impossible.sectionTop << ", deepest " << impossible.deepest;
  }
}

using RunStateCheckTest = testing::EngineTest;

// A saved run is held to what a scenario file may say and to the world it came
// with: each of these once aborted a step, made negative masses, overflowed the
// water's balance or the step count, or drew a picture of no chunk.
TEST_F(RunStateCheckTest, ASavedRunIsRefusedNamingWhatNoScenarioCouldHold) {
  world::World world(Engine());
  for (int32_t x = 0; x < 2; ++x) world.AddChunk({x, 0});  // columns x 0..31, z 0..15
  RunState good;
  good.step = 12;
  // The rectangle reads min x, min z, max x, max z and covers both chunks exactly, up to the last
  // column allowed.
  good.rain = Rain{4, 100, 30, {0, 0, 31, 15}, 7};
  good.pictures = PictureLayout{{Axis::X, 8}, {4, 13, 37, 0, 46, true}};
  world.SetRunState(EncodeRunState(good));
  // The unchanged state must be accepted first; only then does a refusal below come from the one
  // field changed.
  ASSERT_TRUE(SavedRunOf(world, "w.world").has_value());

  // Applies one change to a fresh encoding of good, in whichever part of the state. Editing the
  // JSON instead of the struct allows values the struct's own field could not hold.
  auto withRain = [&](auto _change) {
    nlohmann::json state = nlohmann::json::from_cbor(EncodeRunState(good));
    _change(state);
    return nlohmann::json::to_cbor(state);
  };
  // Drops of 2^32 + 5 cut to 32 bits would become 5 and pass, so the number has to be refused
  // while it is read. A section running along x lies in a plane of fixed z, hence z = 100000 for
  // "x". The stride 2^62 is a power of two and is refused for its size. A control character in the
  // name is expected back escaped, which keeps the message on one line.
  const std::pair<std::vector<uint8_t>, const char*> cases[] = {
      {withRain([](nlohmann::json& _s) { _s["rain"]["drops"] = INT32_MAX; }), "rain's \"drops\" 2147483647"},
      {withRain([](nlohmann::json& _s) { _s["rain"]["drops"] = (int64_t{1} << 32) + 5; }), "cannot be read"},
      {withRain([](nlohmann::json& _s) { _s["rain"]["mass"] = -100; }), "rain's \"mass\" -100"},
      {withRain([](nlohmann::json& _s) { _s["rain"]["mass"] = INT32_MAX; }), "rain's \"mass\" 2147483647"},
      {withRain([](nlohmann::json& _s) { _s["rain"]["height"] = 300; }), "rain's \"height\" 300"},
      {withRain([](nlohmann::json& _s) { _s["rain"]["columns"] = {0, 0, 99, 15}; }),
       "rain's columns x 0..99, z 0..15 are not inside the world's columns x 0..31, z 0..15"},
      {withRain([](nlohmann::json& _s) { _s["rain"]["columns"] = {-5, 0, 3, 15}; }), "rain's columns x -5..3"},
      {withRain([](nlohmann::json& _s) { _s["step"] = INT64_MAX; }), "step 9223372036854775807 lies outside"},
      {withRain([](nlohmann::json& _s) { _s["pictures"]["section"] = {"x", 100000}; }),
       "section plane z = 100000 lies outside"},
      {withRain([](nlohmann::json& _s) { _s["pictures"]["section"] = {"z", -1}; }), "section plane x = -1"},
      {withRain([](nlohmann::json& _s) { _s["historyStride"] = int64_t{1} << 62; }), "history stride 4611686018427387904"},
      {withRain([](nlohmann::json& _s) { _s["historyStride"] = 3; }), "history stride 3 is not a power of two"},
      {withRain([](nlohmann::json& _s) { _s["history"] = nlohmann::json::array({{13, false, 0, 0, 0, 0, 1}}); }),
       "history records step 13 out of order or beyond step 12"},
      {withRain([](nlohmann::json& _s) { _s["scenario"] = "evil\x1b[31m\nforged"; }),
       "scenario name \"evil\\x1b[31m\\x0aforged\" is not one line"},
  };
  for (const auto& [bytes, message] : cases) {
    SCOPED_TRACE(message);
    world.SetRunState(bytes);
    try {
      SavedRunOf(world, "w.world");
      ADD_FAILURE() << "accepted";
    } catch (const UserError& error) {
      EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
      EXPECT_NE(std::string(error.what()).find("the run saved with w.world"), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace voxelwater::simulator
