// The program as a user meets it: every built-in scenario runs, bad command
// lines get one line and a non-zero exit, the digest does not depend on the
// thread count or the build, and a run leaves whole pictures and saves.
#include <cairo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "simulator/builtin_scenarios.h"
#include "tests/simulator/pictures/decoded_animation.h"
#include "tests/support/program_run.h"
#include "tests/support/test_folder.h"

namespace voxelwater::simulator {
namespace {

using Outcome = voxelwater::testing::ProgramOutcome;

/// A PNG's pixels, 0x00RRGGBB row by row; empty when it cannot be read.
std::vector<uint32_t> PngPixels(const std::filesystem::path& _path) {
  // Cairo reports a failed read through the surface's status and not through a null pointer, so
  // the pixels are touched only after the status check, and the surface is destroyed on both
  // paths.
  cairo_surface_t* surface = cairo_image_surface_create_from_png(_path.c_str());
  std::vector<uint32_t> pixels;
  if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
    // The stride is the distance in bytes between rows and may exceed width * 4, so rows are
    // addressed by it and not by the width.
    int width = cairo_image_surface_get_width(surface), stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    for (int y = 0; y < cairo_image_surface_get_height(surface); ++y)
      for (int x = 0; x < width; ++x) {
        uint32_t pixel;
        // The copy reads a whole pixel in the machine's byte order without aliasing the byte
        // buffer as integers. The mask then drops the top byte, which is alpha or unused:
        // 0xFF2040A0 becomes 0x002040A0.
        std::memcpy(&pixel, data + y * stride + x * 4, 4);
        pixels.push_back(pixel & 0xFFFFFF);
      }
  }
  cairo_surface_destroy(surface);
  return pixels;
}

// Gives each test an empty folder that is also the program's working folder, so relative names in
// a command and paths under folder mean the same files. Start() and Wait() must be given the same
// folder, since the program's output passes through files in it; Run() does both in one call.
class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = voxelwater::testing::TestFolder("voxelwater-cli");
    // Clears what a run that ended before TearDown() may have left. Several tests assert that a
    // file does not exist, so leftovers would fail them.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  /// Runs the program with _arguments in the test's folder.
  Outcome Run(const std::vector<std::string>& _arguments) { return Wait(Start(_arguments)); }

  /// Starts the program with _arguments in the test's folder, its output into files there.
  pid_t Start(const std::vector<std::string>& _arguments) {
    // The program's own path goes first because Spawn() starts the first word.
    std::vector<std::string> words{VOXELWATER_PROGRAM};
    words.insert(words.end(), _arguments.begin(), _arguments.end());
    return Spawn(words);
  }

  /// Starts _words[0] with _words as its arguments, as Start() does.
  pid_t Spawn(std::vector<std::string> _words) { return voxelwater::testing::StartProgram(std::move(_words), folder); }

  /// Waits for a program Start()ed; a death by signal N counts as exit code 128 + N.
  Outcome Wait(pid_t _child) { return voxelwater::testing::WaitForProgram(_child, folder); }

  // Works on its own copy of the arguments and expects success. The exit code is checked with
  // EXPECT because ASSERT needs a function returning void; after a failed run parsing still goes
  // ahead, and output that is not JSON throws, which also fails the test.
  nlohmann::json RunJson(std::vector<std::string> _arguments) {
    _arguments.push_back("--json");
    Outcome outcome = Run(_arguments);
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    return nlohmann::json::parse(outcome.out);
  }

  std::filesystem::path folder;
};

// The fixture already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class BuiltinScenarioTest : public CommandLineTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(BuiltinScenarioTest, RunsAFewStepsAndKeepsItsWater) {
  nlohmann::json summary = RunJson({"run", GetParam(), "--steps", "3", "--threads", "2"});
  EXPECT_EQ(summary["scenario"], GetParam());
  EXPECT_EQ(summary["steps"], 3);
  EXPECT_GT(summary["active_voxels_visited"].get<int64_t>(), 0) << "nothing moved";
  EXPECT_EQ(summary["digest"].get<std::string>().size(), 16u);
  const nlohmann::json& water = summary["water_outside_ground_water"];
  // A balance that is neither "conserved" nor "not conserved" passes without the sum below. For
  // "conserved" the sum must be exact: a start of 1000 with 24 of rain has to end at 1024.
  EXPECT_NE(water["balance"], "not conserved") << water;
  if (water["balance"] == "conserved") {
    EXPECT_EQ(water["end"].get<int64_t>(), water["start"].get<int64_t>() + water["rain_added"].get<int64_t>());
  }
}

// Called while the tests are registered, so a scenario added to the built-in table gets its own
// test with no change here.
std::vector<std::string> BuiltinNames() {
  std::vector<std::string> names;
  for (const BuiltinScenario& builtin : BuiltinScenarios()) names.emplace_back(builtin.name);
  return names;
}

// Test names may hold only letters, digits and underscores, so dam-break becomes dam_break. Two
// scenarios whose names differ only in '-' against '_' would collide, and GoogleTest refuses
// duplicate names.
INSTANTIATE_TEST_SUITE_P(Everyone, BuiltinScenarioTest, ::testing::ValuesIn(BuiltinNames()),
                         [](const ::testing::TestParamInfo<std::string>& _info) {
                           std::string name = _info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST_F(CommandLineTest, DigestIsTheSameForAnyThreadCountAndBuild) {
  auto digest = [&](const char* _threads, const char* _build) {
    // The lambda's plain return type copies the digest out of the temporary summary; returning a
    // reference here would leave it dangling.
    return RunJson({"run", "rain", "--steps", "12", "--threads", _threads, "--build", _build})["digest"];
  };
  nlohmann::json one = digest("1", "auto");
  // This run changes only the thread count. The next changes thread count and build together, so
  // if it alone fails, the build is the first suspect.
  EXPECT_EQ(digest("4", "auto"), one);
  EXPECT_EQ(digest("3", "baseline"), one);
}

TEST_F(CommandLineTest, BadCommandLinesGetOneLineAndANonZeroExit) {
  // The entries cover values out of range or of the wrong kind, options without the partner they
  // need (--max-steps without --until-settled), options that exclude each other, unknown names,
  // and files or folders that do not exist.
  const std::vector<std::vector<std::string>> mistakes = {
      {"run", "--steps", "0"},
      {"run", "--steps", "ten"},
      {"run", "--threads", "0"},
      {"run", "--build", "fast"},
      {"run", "--every", "5"},
      {"run", "--animate"},
      {"run", "--max-steps", "5"},
      {"run", "--steps", "5", "--until-settled"},
      {"run", "--colour"},
      {"run", "no-such-scenario"},
      {"run", "missing.toml"},
      {"run", "--load", "missing.world"},
      {"run", "--save", "no/such/folder/x.world"},
      {"run", "--out", "stdout"},
      {"render"},
      {"render", "missing.world", "--out", "pictures"},
      {"scenarios", "no-such-scenario"},
      {"swim"},
  };
  for (const std::vector<std::string>& mistake : mistakes) {
    Outcome outcome = Run(mistake);
    std::string command;
    // The checks below do not stop the loop, so each message carries the whole command to show
    // which entry failed.
    for (const std::string& word : mistake) command += word + ' ';
    EXPECT_NE(outcome.exitCode, 0) << command;
    EXPECT_TRUE(outcome.out.empty()) << command << ": " << outcome.out;
    // rfind with position 0 can match only at the very start, which makes it a prefix test; no
    // match gives npos, which is not 0.
    EXPECT_EQ(outcome.err.rfind("voxelwater", 0), 0u) << command << ": " << outcome.err;
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << command << ": " << outcome.err;
  }
}

TEST_F(CommandLineTest, RefusalsSayWhatIsWrongAndLeaveNoEmptyFolderBehind) {
  struct Refusal {
    std::vector<std::string> command;
    std::string message;
  };
  // Each message is compared as a prefix. An entry that ends in a newline therefore pins its whole
  // line, while the others leave the rest of the line free to change.
  const Refusal refusals[] = {
      {{"run", "--steps", "abc"},
       "voxelwater run: --steps: takes a whole number from 1 to 10000000, not 'abc'; see 'voxelwater run --help'\n"},
      {{"run", "--threads", "2x"}, "voxelwater run: --threads: takes a whole number from 1 to 256, not '2x'"},
      {{"render", "w", "--out", "o", "--section-x", "west"}, "voxelwater render: --section-x: takes a whole number"},
      {{"view", "--port", "http"}, "voxelwater view: --port: takes a whole number from 0 to 65535, not 'http'"},
      {{"run", "--load", ".", "--out", "made/by/run"},
       "voxelwater: cannot load world from .: it is a folder, not a regular file; name a file written by 'voxelwater "
       "run --save'\n"},
      {{"render", "missing.world", "--out", "made/by/render"}, "voxelwater: cannot load world from missing.world"},
      // A FIFO with no writer: opened, it would block for ever.
      {{"run", "pipe.toml"}, "voxelwater: cannot read scenario file pipe.toml: it is a FIFO (a named pipe)"},
      {{"run", "--load", "pipe.toml"}, "voxelwater: cannot load world from pipe.toml: it is a FIFO (a named pipe)"},
      {{"view", "--load", "pipe.toml", "--port", "0"}, "voxelwater: cannot load world from pipe.toml: it is a FIFO"},
      {{"render", "pipe.toml", "--out", "made/by/render"}, "voxelwater: cannot load world from pipe.toml: it is a FIFO"},
  };
  // The pipe must exist before the loop, because four of the commands name it. Without it they
  // would be refused as missing files, with other messages.
  ASSERT_EQ(mkfifo((folder / "pipe.toml").c_str(), 0644), 0);
  for (const Refusal& refusal : refusals) {
    // The trace shows the second word, such as --steps, so every entry needs at least two words.
    SCOPED_TRACE(refusal.command[1]);
    Outcome outcome = Run(refusal.command);
    EXPECT_NE(outcome.exitCode, 0);
    EXPECT_EQ(outcome.err.rfind(refusal.message, 0), 0u) << outcome.err;
  }
  // Checked once after all commands, and on the topmost folder, so a leftover at any depth of
  // made/by/run or made/by/render is caught.
  EXPECT_FALSE(std::filesystem::exists(folder / "made")) << "an empty --out folder was left behind";
}

TEST_F(CommandLineTest, ARefusedScenarioFileNamesItsLineAndRunsNothing) {
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // program starts. The max entry is the fifth line, hence bad.toml:5 below; two chunks cover x 0
  // to 31, so 99 lies outside.
  std::ofstream(folder / "bad.toml") << "[world]\nchunks = [2, 2]\n[[water]]\nmin = [0, 0, 0]\nmax = [99, 1, 1]\n";
  Outcome outcome = Run({"run", "bad.toml", "--out", "pictures"});
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_EQ(outcome.err.rfind("voxelwater: bad.toml:5: [[water]] #1 max: expected [x, y, z]", 0), 0u) << outcome.err;
  EXPECT_FALSE(std::filesystem::exists(folder / "pictures"));
}

TEST_F(CommandLineTest, ARunLeavesItsPicturesAndNothingHalfWritten) {
  Outcome outcome = Run({"run", "maze", "--steps", "4", "--every", "2", "--out", "pictures/maze", "--quiet"});
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_NE(outcome.out.find("conserved"), std::string::npos) << outcome.out;
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder / "pictures/maze"))
    files.push_back(entry.path().filename().string());
  // Directory order is unspecified, so the names are sorted before comparing.
  std::sort(files.begin(), files.end());
  // Four steps drawn every 2 give pictures at 0, 2 and 4 for two views, plus the two unnumbered
  // pictures and the chart: nine files. '-' sorts before '.', so section-000004.png precedes
  // section.png. Comparing the full list also catches any stray file.
  EXPECT_EQ(files,
            (std::vector<std::string>{"chart.png", "section-000000.png", "section-000002.png", "section-000004.png",
                                      "section.png", "top-000000.png", "top-000002.png", "top-000004.png", "top.png"}));
  EXPECT_TRUE(outcome.err.empty()) << "--quiet, yet: " << outcome.err;
}

TEST_F(CommandLineTest, AnAnimationPlaysTheFramesOfEveryKStepsAndEndsOnTheLastPicture) {
  Outcome outcome = Run({"run", "dam-break", "--steps", "12", "--every", "5", "--animate", "--out", "p", "--quiet"});
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  for (const std::string view : {"top", "section"}) {
    SCOPED_TRACE(view);
    DecodedAnimation animation = DecodeAnimation(folder / "p" / (view + ".webp"));
    const std::string shown[] = {"-000000", "-000005", "-000010", ""};  // the end, step 12, comes last
    // Stops the test on a wrong frame count, since the loop below indexes frames by the expected
    // count.
    ASSERT_EQ(animation.frames.size(), std::size(shown));
    for (size_t i = 0; i < std::size(shown); ++i) {
      // An unreadable picture comes back empty and so cannot match a frame that has pixels. The
      // comparison is exact, so the animation has to be lossless.
      std::vector<uint32_t> picture = PngPixels(folder / "p" / (view + shown[i] + ".png"));
      EXPECT_TRUE(animation.frames[i].pixels == picture) << "frame " << i << " is not " << view << shown[i] << ".png";
    }
  }
  EXPECT_NE(outcome.out.find("top.webp"), std::string::npos) << outcome.out;
}

// Frames are read on as many threads as the run has and drawn on another while
// the world steps on: the files must not depend on it.
TEST_F(CommandLineTest, PicturesAreTheSameBytesForAnyThreadCount) {
  auto bytes = [](const std::filesystem::path& _file) {
    std::ifstream in(_file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Each thread count writes to its own folder, p1 and p3, so the two sets can be compared
  // afterwards.
  for (const char* threads : {"1", "3"}) {
    Outcome outcome = Run({"run", "dam-break", "--steps", "30", "--every", "10", "--animate", "--threads", threads,
                           "--out", std::string("p") + threads, "--quiet"});
    ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  }
  for (const char* file : {"top.webp", "section.webp", "top.png", "section-000010.png", "top-000020.png"}) {
    std::string one = bytes(folder / "p1" / file);
    // A file that cannot be opened reads as an empty string; without this check, two missing files
    // would count as equal.
    EXPECT_FALSE(one.empty()) << file;
    // Compared inside EXPECT_TRUE so that a failure does not print both binary files.
    EXPECT_TRUE(one == bytes(folder / "p3" / file)) << file << " differs between 1 and 3 threads";
  }
}

// A name from outside could recolour the terminal or forge a line of output.
TEST_F(CommandLineTest, NamesWithControlCharactersArePrintedEscaped) {
  Outcome outcome = Run({"run", "--load", "evil\x1b[31m\nvoxelwater: forged.world"});
  EXPECT_EQ(outcome.exitCode, 1);
  // The doubled backslashes expect the escapes as visible text: the escape byte becomes the four
  // characters \x1b and the newline becomes \x0a, which keeps the message on one line.
  EXPECT_NE(outcome.err.find("evil\\x1b[31m\\x0avoxelwater: forged.world"), std::string::npos) << outcome.err;
  EXPECT_EQ(outcome.err.find('\x1b'), std::string::npos);
  EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
}

TEST_F(CommandLineTest, ASavedWorldContinuesAsIfNeverStoppedAndCanBeDrawn) {
  nlohmann::json straight = RunJson({"run", "dam-break", "--steps", "10", "--threads", "2"});
  // Six steps before the save and four after the load equal the ten straight ones, so any state
  // the save left out that affects these steps would show in the digest.
  RunJson({"run", "dam-break", "--steps", "6", "--threads", "2", "--save", "half.world"});
  nlohmann::json resumed = RunJson({"run", "--load", "half.world", "--steps", "4", "--threads", "2"});
  EXPECT_EQ(resumed["digest"], straight["digest"]);
  EXPECT_EQ(resumed["water_outside_ground_water"]["end"], straight["water_outside_ground_water"]["end"]);

  Outcome drawn = Run({"render", "half.world", "--out", "drawn", "--section-x", "20"});
  EXPECT_EQ(drawn.exitCode, 0) << drawn.err;
  EXPECT_TRUE(std::filesystem::exists(folder / "drawn/top.png"));
  EXPECT_TRUE(std::filesystem::exists(folder / "drawn/section.png"));
  // This world spans x 0 to 47, so a section at 20 can be drawn and one at 999 must be refused.
  EXPECT_NE(Run({"render", "half.world", "--out", "drawn", "--section-x", "999"}).exitCode, 0);
}

TEST_F(CommandLineTest, SaveRefusesASpecialFileBeforeRunningAndFollowsALink) {
  ASSERT_EQ(mkfifo((folder / "pipe").c_str(), 0644), 0);
  Outcome refused = Run({"run", "dam-break", "--steps", "2", "--save", "pipe"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err, "voxelwater: cannot save world to pipe: it is a named pipe; name a regular file\n");
  EXPECT_TRUE(refused.out.empty()) << "it ran: " << refused.out;
  // The refused save must leave the pipe itself in place, not put a regular file where it was.
  EXPECT_TRUE(std::filesystem::is_fifo(folder / "pipe"));

  std::filesystem::create_directory(folder / "worlds");
  // The link's target is relative to the link's own folder and does not exist yet, so the save has
  // to create it through the link. A save that renamed its file onto the link's name would replace
  // the link, which the two checks below would notice.
  std::filesystem::create_symlink("worlds/latest.world", folder / "latest");
  RunJson({"run", "dam-break", "--steps", "2", "--save", "latest"});
  EXPECT_TRUE(std::filesystem::is_symlink(folder / "latest"));
  EXPECT_TRUE(std::filesystem::is_regular_file(folder / "worlds/latest.world"));
}

TEST_F(CommandLineTest, SigtermAndSighupEndTheRunLikeCtrlCAndLeaveNoTemporaryFiles) {
  for (int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    // The wait below looks for a picture from this round; one left by the previous signal would
    // end it at once.
    std::filesystem::remove_all(folder / "pictures");
    pid_t child = Start({"run", "rain", "--steps", "100000", "--every", "1", "--out", "pictures", "--quiet"});
    // Stopped once it draws, while it is busy drawing.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The third picture shows that drawing is under way. If it does not appear within 60 seconds
    // the signal is sent anyway, so the test cannot hang here.
    while (!std::filesystem::exists(folder / "pictures/top-000002.png") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kill(child, signal);
    Outcome outcome = Wait(child);
    // SIGTERM gives 143 and SIGHUP 129. Wait() reports a plain death by signal with the same
    // numbers, so it is the summary checked next that proves the program caught the signal and
    // finished in order.
    EXPECT_EQ(outcome.exitCode, 128 + signal) << outcome.err;
    EXPECT_NE(outcome.out.find("(interrupted)"), std::string::npos) << "no summary: " << outcome.out;
    EXPECT_TRUE(std::filesystem::exists(folder / "pictures/chart.png"));
    for (const auto& entry : std::filesystem::directory_iterator(folder / "pictures"))
      EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
  }
}

TEST_F(CommandLineTest, ALoadedWorldKeepsItsNameAndRefusesAScenarioWhoseRainFallsOffIt) {
  RunJson({"run", "dam-break", "--steps", "2", "--save", "saved.world"});
  Outcome refused = Run({"run", "flood", "--load", "saved.world"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err,
            "voxelwater: cannot run flood on the world loaded from saved.world: its rain falls on columns x 0 to 255, "
            "z 0 to 255, but the world covers only x 0 to 47, z 0 to 31; run the loaded world alone, or with a "
            "scenario that fits it\n");
  EXPECT_TRUE(refused.out.empty());

  // The name saved in the world wins over the scenario given on the command line.
  EXPECT_EQ(RunJson({"run", "maze", "--load", "saved.world", "--steps", "1"})["scenario"], "dam-break");
}

TEST_F(CommandLineTest, UntilSettledStopsWhenTheWaterRests) {
  std::ofstream(folder / "puddle.toml") << "[world]\nchunks = [1, 1]\n[[water]]\nmin = [4, 0, 4]\nmax = [5, 0, 5]\n";
  nlohmann::json summary = RunJson({"run", "puddle.toml", "--until-settled", "--max-steps", "500"});
  EXPECT_TRUE(summary["settled"]);
  // Fewer steps than the limit shows that the run ended because the water settled and not because
  // it ran out of steps.
  EXPECT_LT(summary["steps"].get<int64_t>(), 500);
  EXPECT_EQ(summary["water_outside_ground_water"]["balance"], "conserved");

  // Uses Run() because RunJson() expects exit code 0; the summary must still be printed when the
  // run gives up.
  Outcome gaveUp = Run({"run", "puddle.toml", "--until-settled", "--max-steps", "2", "--json"});
  EXPECT_EQ(gaveUp.exitCode, 5) << "--until-settled that gave up has its own exit code";
  EXPECT_FALSE(nlohmann::json::parse(gaveUp.out)["settled"]);
}

TEST_F(CommandLineTest, AFailedSaveAtTheEndComesAfterTheSummaryAndFailsTheRun) {
  // Files may not grow past 8 blocks, too few for the world; ignoring SIGXFSZ makes
  // the write fail instead of killing the program.
  Outcome outcome = Wait(Spawn({"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 8; exec \"$0\" \"$@\"", VOXELWATER_PROGRAM,
                                "run", "dam-break", "--steps", "2", "--save", "big.world", "--json"}));
  EXPECT_EQ(outcome.exitCode, 1);
  nlohmann::json summary = nlohmann::json::parse(outcome.out);
  EXPECT_EQ(summary["steps"], 2);
  EXPECT_TRUE(summary["saved"].is_null());
  EXPECT_EQ(outcome.err.rfind("voxelwater: cannot save world to big.world: writing failed: File too large", 0), 0u)
      << outcome.err;
  // A failed save must leave neither a partial world nor, as the loop below checks, a file whose
  // name starts with a dot.
  EXPECT_FALSE(std::filesystem::exists(folder / "big.world"));
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
}

TEST_F(CommandLineTest, EverySubcommandHasHelp) {
  for (const char* command : {"run", "render", "scenarios"}) {
    Outcome outcome = Run({command, "--help"});
    EXPECT_EQ(outcome.exitCode, 0) << command;
    EXPECT_NE(outcome.out.find(std::string("Usage: voxelwater ") + command), std::string::npos) << outcome.out;
  }
  Outcome listing = Run({"scenarios"});
  // Reads the same table that names the parameterised tests, so the listing has to show every
  // scenario they run.
  for (const BuiltinScenario& builtin : BuiltinScenarios())
    EXPECT_NE(listing.out.find(builtin.name), std::string::npos) << builtin.name;
}

}  // namespace
}  // namespace voxelwater::simulator
