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

// Drives the built program in a scratch folder: a scenario does 13 steps in one go, then 7 steps
// and 6 more from the saved world, and the two ends are compared. RunJson gives what a run
// printed, Frames and Bytes what it drew, and SavedRun the run state kept inside the world file.
// Order matters, since the second part loads the world the first one saved and draws into the same
// folder. The RunStateTest cases put EncodeRunState and DecodeRunState through good and bad data
// without the program.
class ResumedRunTest : public testing::EngineTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    folder = testing::TestFolder("voxelwater-resumed");
    // Emptied before use as well as after, because a frame left by an aborted run would be counted
    // by Frames.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
  }
  void TearDown() override {
    std::filesystem::remove_all(folder);
    EngineTest::TearDown();
  }

  nlohmann::json RunJson(std::vector<std::string> _arguments) {
    _arguments.insert(_arguments.end(), {"--threads", "2", "--quiet", "--json"});
    testing::ProgramOutcome outcome = testing::RunProgram(VOXELWATER_PROGRAM, _arguments, folder);
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    // After a failed run the output is not parsed. The null value returned can still be indexed,
    // so the test goes on to its other checks instead of ending in a parse exception.
    return outcome.exitCode == 0 ? nlohmann::json::parse(outcome.out) : nlohmann::json();
  }

  RunState SavedRun(const std::string& _file) {
    world::World saved = world::World::Load(Engine(), folder / _file);
    return DecodeRunState(saved.RunState(), _file);
  }

  static std::vector<char> Bytes(const std::filesystem::path& _path) {
    std::ifstream file(_path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }

  /// The frames --every drew into _out, by name.
  std::set<std::string> Frames(const std::string& _out) const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder / _out)) {
      std::string name = entry.path().filename().string();
      // The hyphen tells the frames of single steps from the final top.png and section.png, which
      // have none and would otherwise add two to the count.
      if (name.find('-') != std::string::npos) names.insert(name);
    }
    return names;
  }

  std::filesystem::path folder;
};

TEST_P(ResumedRunTest, GoesOnLikeOneUnbrokenRun) {
  if (GetParam() == "flood" && !VOXELWATER_RELEASE_BUILD) GTEST_SKIP() << "the flood in the release build only";
  const std::string name = GetParam();
  nlohmann::json whole =
      RunJson({"run", name, "--steps", "13", "--out", "whole", "--every", "4", "--save", "whole.world"});
  // Stopping at 7, between the frames of steps 4 and 8, shows whether the count goes on. A resumed
  // run that counted from zero again would draw steps 0 and 4 a second time and leave out 8 and
  // 12.
  RunJson({"run", name, "--steps", "7", "--out", "parts", "--every", "4", "--save", "part.world"});
  nlohmann::json rest =
      RunJson({"run", "--load", "part.world", "--steps", "6", "--out", "parts", "--every", "4", "--save", "rest.world"});

  EXPECT_EQ(rest["digest"], whole["digest"]);
  EXPECT_EQ(rest["scenario"], name) << "named as it was saved";
  // The printed count covers this run alone, unlike the step in the saved run state, which is 7 +
  // 6 = 13.
  EXPECT_EQ(rest["steps"], 6);
  // Into the same folder: the frames of steps 0 to 12 once each, none drawn over.
  EXPECT_EQ(Frames("parts"), Frames("whole"));
  // Every 4 steps up to 13 gives steps 0, 4, 8 and 12, with two pictures each. The fixed number
  // also keeps two equally empty folders from passing.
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

std::vector<std::string> BuiltinNames() {
  std::vector<std::string> names;
  for (const BuiltinScenario& builtin : BuiltinScenarios()) names.emplace_back(builtin.name);
  return names;
}

INSTANTIATE_TEST_SUITE_P(Everyone, ResumedRunTest, ::testing::ValuesIn(BuiltinNames()),
                         [](const ::testing::TestParamInfo<std::string>& _info) {
                           std::string name = _info.param;
                           // GoogleTest takes only letters, digits and underscores in these names,
                           // so dam-break becomes dam_break.
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST(RunStateTest, BytesThatAreNoRunStateAreRefusedByName) {
  const std::vector<uint8_t> garbage{0xff, 0x00, 0x13};
  try {
    DecodeRunState(garbage, "odd.world");
    ADD_FAILURE() << "decoded";
  } catch (const UserError& _error) {
    // The name handed to DecodeRunState has to reach the message, so a user with several saved
    // worlds knows which one failed.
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

  // Each set spoils the good one above in one respect: a section bottom of 40 over a top of 30, a
  // top of 1000, a deepest of 0, and a first value of 20 over a second of 13.
  for (PictureScales impossible : {PictureScales{4, 13, 37, 40, 30, true}, PictureScales{4, 13, 37, 0, 1000, true},
                                   PictureScales{4, 13, 0, 0, 46, true}, PictureScales{20, 13, 37, 0, 46, true}}) {
    state.pictures->scales = impossible;
    EXPECT_THROW(DecodeRunState(EncodeRunState(state), "w.world"), UserError)
        << impossible.sectionBottom << " to " << impossible.sectionTop << ", deepest " << impossible.deepest;
  }
}

}  // namespace
}  // namespace voxelwater::simulator
