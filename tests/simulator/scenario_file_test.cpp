// Scenario files: what a good file turns into, and how every kind of mistake is
// refused with the file, the line, the field and what was expected.
#include "simulator/scenario_file.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "simulator/builtin_scenarios.h"
#include "simulator/scenario_catalog.h"
#include "simulator/scenario_world.h"
#include "simulator/user_error.h"
#include "tests/support/test_folder.h"

namespace voxelwater::simulator {
namespace {

// Feeds scenario texts and files to the readers and compares either the resulting fields or the
// exact refusal. Parse hands over a text under the file name test.toml with no folder to read
// other files from; RefusalOf builds on it to turn a refusal into a string for the table of
// mistakes. The heightmap tests and those on unreadable files go through LoadScenarioFile instead
// and need real files, which they create before loading. The last tests look scenarios up by name
// in the built-in catalogue.
Scenario Parse(const std::string& _text) { return ParseScenario({_text, "test.toml", "test", std::nullopt}); }

// Returns "accepted" when nothing is thrown. No expected message starts with that word, so a
// mistake that slips through fails the comparison and shows why. Exceptions other than UserError
// pass through and fail the test.
std::string RefusalOf(const std::string& _text) {
  try {
    Parse(_text);
  } catch (const UserError& error) {
    return error.what();
  }
  return "accepted";
}

TEST(ScenarioFileTest, ReadsEveryPartOfAScenario) {
  Scenario scenario = Parse(R"(
    name = "pond"
    description = "a pond"
    steps = 42
    [world]
    chunks = [3, 2]
    [terrain]
    kind = "steps"
    height = 20
    step_height = 3
    step_length = 8
    axis = "z"
    [[solid]]
    min = [1, 2, 3]
    max = [4, 5, 6]
    [[faces]]
    min = [0, 20, 0]
    max = [47, 20, 31]
    close = ["up", "+x"]
    [[ground_water]]
    min = [2, 3]
    max = [4, 5]
    bottom = 10
    top = 12
    [[water]]
    min = [0, 20, 0]
    max = [7, 30, 7]
    mass = 9000
    [rain]
    drops = 5
    min = [10, 11]
    max = [12, 13]
    [section]
    x = 7
  )");
  EXPECT_EQ(scenario.name, "pond");
  EXPECT_EQ(scenario.steps, 42);
  EXPECT_EQ(scenario.SizeX(), 48);
  EXPECT_EQ(scenario.SizeZ(), 32);
  EXPECT_EQ(scenario.terrain.stepAxis, Axis::Z);
  ASSERT_EQ(scenario.solids.size(), 1u);
  EXPECT_EQ(scenario.solids[0].maxZ, 6);
  ASSERT_EQ(scenario.closedFaces.size(), 1u);
  // One bit for each face, in the order the refusal of an unknown face lists them: "up" is first,
  // 0x01, and "+x" is sixth, 0x20.
  EXPECT_EQ(scenario.closedFaces[0].faces, 0x01 | 0x20);
  ASSERT_EQ(scenario.groundWater.size(), 1u);
  EXPECT_EQ(scenario.groundWater[0].columns.maxZ, 5);
  EXPECT_EQ(scenario.groundWater[0].top, 12);
  ASSERT_EQ(scenario.water.size(), 1u);
  EXPECT_EQ(scenario.water[0].mass, 9000);
  ASSERT_TRUE(scenario.rain.has_value());
  EXPECT_EQ(scenario.rain->dropsPerStep, 5);
  // The text gives no height, and the field stays empty instead of taking a default.
  EXPECT_FALSE(scenario.rain->height.has_value());
  EXPECT_EQ(scenario.rain->columns.minX, 10);
  ASSERT_TRUE(scenario.section.has_value());
  // The file names the fixed coordinate, the scenario the direction: the plane x = 7 runs along z.
  EXPECT_EQ(scenario.section->along, Axis::Z);
  EXPECT_EQ(scenario.section->at, 7);

  world::TerrainHeights heights = ScenarioHeights(scenario);
  // The ground falls by step_height every step_length columns along z, and x plays no part.
  // Columns z 0 to 7 stand at 20 and z = 8 at 17; z = 31 lies on the fourth step, 31 / 8 = 3 steps
  // down, at 20 - 3 * 3 = 11.
  EXPECT_EQ(heights.At(5, 7), 20);
  EXPECT_EQ(heights.At(5, 8), 17);
  EXPECT_EQ(heights.At(40, 31), 11);
}

TEST(ScenarioFileTest, FillsInDefaults) {
  Scenario scenario = Parse("[world]\nchunks = [1, 1]\n[[water]]\nmin = [0, 0, 0]\nmax = [1, 1, 1]\n");
  // With no name in the text, the one Parse passes beside the file name is used.
  EXPECT_EQ(scenario.name, "test");
  EXPECT_EQ(scenario.steps, 100);
  EXPECT_EQ(scenario.terrain.kind, TerrainKind::Flat);
  EXPECT_EQ(scenario.terrain.height, 0);
  EXPECT_EQ(scenario.water[0].mass, 19500);
  EXPECT_FALSE(scenario.rain.has_value());
  EXPECT_FALSE(scenario.section.has_value());
}

// A text with one mistake in it. The field mistake also becomes the test's name, so it must stay
// unique once its punctuation is replaced; message is how the refusal must begin, not all of it.
struct BadScenario {
  const char* mistake;
  const char* text;
  const char* message;
};

const BadScenario BadScenarios[] = {
    {"not TOML", "[world\nchunks = [1, 1]\n", "test.toml:1: not valid TOML at column"},
    {"no world", "steps = 3\n", "test.toml:1: world: missing; expected a table [world] with chunks = [x, z]"},
    {"world misspelt", "[wrold]\nchunks = [1, 1]\n",
     "test.toml:1: world: missing; expected a table [world] with chunks = [x, z]; found [wrold] on line 1, did you "
     "mean [world]?"},
    {"box corner misspelt", "[world]\nchunks = [1, 1]\n[[water]]\nmin = [0, 0, 0]\nmxa = [1, 1, 1]\n",
     "test.toml:3: [[water]] #1 max: missing; expected [x, y, z] with x from 0 to 15, y from 0 to 255, z from 0 to "
     "15; found mxa on line 5, did you mean max?"},
    {"table misspelt", "[world]\nchunks = [1, 1]\n[[watr]]\nmin = [0, 0, 0]\nmax = [1, 1, 1]\n",
     "test.toml:3: watr: unknown field; expected one of description, faces, ground_water, name, rain, section, "
     "solid, steps, terrain, water, world; did you mean [[water]]?"},
    {"world too large", "[world]\nchunks = [65, 1]\n",
     "test.toml:2: [world] chunks: expected [x, z] with x from 1 to 64, z from 1 to 64, got [ 65, 1 ]"},
    {"steps as text", "steps = \"many\"\n[world]\nchunks = [1, 1]\n",
     "test.toml:1: steps: expected an integer from 1 to 10000000, got \"many\""},
    {"name with a terminal escape", "name = \"a\\u001b[2Jb\"\n[world]\nchunks = [1, 1]\n",
     "test.toml:1: name: expected one line of at most 200 characters without control characters, got \"a\\u001B[2Jb\""},
    {"zero steps", "steps = 0\n[world]\nchunks = [1, 1]\n", "test.toml:1: steps: expected an integer from 1 to"},
    {"misspelt field", "[world]\nchunks = [1, 1]\n[terrain]\nheigth = 4\n",
     "test.toml:4: [terrain] heigth: unknown field; expected one of height, kind; did you mean height?"},
    {"field of another terrain kind", "[world]\nchunks = [1, 1]\n[terrain]\nkind = \"flat\"\nseed = 4\n",
     "test.toml:5: [terrain] seed: unknown field"},
    {"unknown terrain kind", "[world]\nchunks = [1, 1]\n[terrain]\nkind = \"hills\"\n",
     "test.toml:4: [terrain] kind: expected one of \"flat\", \"steps\", \"noise\", \"heightmap\", got \"hills\""},
    {"hills above the world", "[world]\nchunks = [1, 1]\n[terrain]\nkind = \"noise\"\nheight = 200\namplitude = 80\n",
     "test.toml:6: [terrain] amplitude: expected at most 55 so that height + amplitude stays within 255, got 80"},
    {"box outside the world", "[world]\nchunks = [2, 1]\n[[water]]\nmin = [0, 0, 0]\nmax = [32, 1, 1]\n",
     "test.toml:5: [[water]] #1 max: expected [x, y, z] with x from 0 to 31, y from 0 to 255, z from 0 to 15, got "
     "[ 32, 1, 1 ]"},
    {"box corners swapped", "[world]\nchunks = [1, 1]\n[[solid]]\nmin = [3, 3, 3]\nmax = [3, 2, 3]\n",
     "test.toml:5: [[solid]] #1 max: expected a corner no smaller than min on every axis"},
    {"box corner missing", "[world]\nchunks = [1, 1]\n[[water]]\nmin = [0, 0, 0]\n",
     "test.toml:3: [[water]] #1 max: missing; expected [x, y, z]"},
    {"second box wrong",
     "[world]\nchunks = [1, 1]\n[[water]]\nmin = [0, 0, 0]\nmax = [1, 1, 1]\n"
     "[[water]]\nmin = [0, 0, 0]\nmax = [1, 1, 1]\nmass = 0\n",
     "test.toml:9: [[water]] #2 mass: expected an integer from 1 to 58500, got 0"},
    {"water given as a number", "water = 3\n[world]\nchunks = [1, 1]\n",
     "test.toml:1: water: expected tables written [[water]], got 3"},
    {"unknown face",
     "[world]\nchunks = [1, 1]\n[[faces]]\nmin = [0, 0, 0]\nmax = [1, 1, 1]\nclose = [\"up\", \"in\"]\n",
     "test.toml:6: [[faces]] #1 close: expected a list of distinct values, each one of \"up\", \"down\", \"+z\", "
     "\"-x\", \"-z\", \"+x\", got \"in\""},
    {"ground water upside down",
     "[world]\nchunks = [1, 1]\n[[ground_water]]\nmin = [0, 0]\nmax = [1, 1]\nbottom = 9\ntop = 3\n",
     "test.toml:7: [[ground_water]] #1 top: expected a height no lower than bottom (9), got 3"},
    {"rain without drops", "[world]\nchunks = [1, 1]\n[rain]\nmass = 5\n",
     "test.toml:3: [rain] drops: missing; expected an integer from 1 to 100000"},
    {"section on two planes", "[world]\nchunks = [1, 1]\n[section]\nx = 3\nz = 4\n",
     "test.toml:5: [section] z: expected exactly one of x = N (the plane x = N) or z = N"},
    {"section outside the world", "[world]\nchunks = [1, 1]\n[section]\nz = 16\n",
     "test.toml:4: [section] z: expected an integer from 0 to 15, got 16"},
    {"heightmap in a built-in", "[world]\nchunks = [1, 1]\n[terrain]\nkind = \"heightmap\"\nfile = \"a.png\"\n",
     "test.toml:5: [terrain] file: a built-in scenario cannot read files"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BadScenario. Without it a failure would print the struct's raw bytes.
void PrintTo(const BadScenario& _scenario, std::ostream* _out) { *_out << _scenario.mistake; }

class BadScenarioTest : public ::testing::TestWithParam<BadScenario> {};

TEST_P(BadScenarioTest, IsRefusedWithFileLineFieldAndExpectation) {
  std::string refusal = RefusalOf(GetParam().text);
  // Searching backwards from position 0 can only match at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(refusal.rfind(GetParam().message, 0), 0u) << "refusal: " << refusal;
  EXPECT_EQ(refusal.find('\n'), std::string::npos) << "not one line: " << refusal;
}

INSTANTIATE_TEST_SUITE_P(Mistakes, BadScenarioTest, ::testing::ValuesIn(BadScenarios),
                         [](const ::testing::TestParamInfo<BadScenario>& _info) {
                           std::string name = _info.param.mistake;
                           // The cast matters: isalnum is undefined for negative values, which a
                           // plain char can hold.
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

/// A folder holding a scenario file and a heightmap beside it.
class HeightmapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = voxelwater::testing::TestFolder("voxelwater-heightmap");
    std::filesystem::create_directories(folder);
    // Two columns of pixels: black on the left, white on the right.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 2, 1);
    // An RGB24 pixel is one 32-bit word with its top byte unused. The image has a single row, so
    // the pixels can be indexed without regard to the stride.
    uint32_t* pixels = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(surface));
    pixels[0] = 0x000000;
    pixels[1] = 0xFFFFFF;
    // Cairo must be told of pixels written behind its back before it uses the surface again.
    cairo_surface_mark_dirty(surface);
    cairo_surface_write_to_png(surface, (folder / "hills.png").c_str());
    cairo_surface_destroy(surface);
  }
  // Links are removed without being followed, so the device that zeros.png points to is left
  // alone.
  void TearDown() override { std::filesystem::remove_all(folder); }

  Scenario LoadWithFile(const std::string& _file) {
    std::ofstream(folder / "map.toml") << "[world]\nchunks = [2, 1]\n[terrain]\nkind = \"heightmap\"\nheight = 5\n"
                                          "amplitude = 20\nfile = \""
                                       << _file << "\"\n";
    return LoadScenarioFile(folder / "map.toml");
  }

  std::filesystem::path folder;
};

// Two pixels stretch over 32 columns, 16 each, and the single row covers every z. Black gives the
// bare height 5 and white adds the full amplitude, 5 + 20 = 25. Columns 15 and 16 are neighbours,
// so the jump between them shows that the edge is not blended.
TEST_F(HeightmapTest, StretchesTheImageOverTheWorldBesideTheScenarioFile) {
  world::TerrainHeights heights = ScenarioHeights(LoadWithFile("hills.png"));
  EXPECT_EQ(heights.At(0, 0), 5);
  EXPECT_EQ(heights.At(15, 15), 5);
  EXPECT_EQ(heights.At(16, 0), 25);
  EXPECT_EQ(heights.At(31, 15), 25);
}

TEST_F(HeightmapTest, RefusesPathsOutsideTheScenarioFolderAndUnreadableImages) {
  // The first two are refused for the path alone. The others lie in the folder by name and fail
  // later: one does not exist, map.toml is a regular file but no image, and the last two are made
  // below as a FIFO and as a link to a device.
  const std::pair<const char*, const char*> cases[] = {
      {"../hills.png", "[terrain] file: expected a path inside the scenario file's folder"},
      {"/etc/hostname", "[terrain] file: expected a path inside the scenario file's folder"},
      {"missing.png", "[terrain] file: cannot read"},
      {"map.toml", "[terrain] file: cannot read"},
      {"pipe.png", "[terrain] file: cannot read"},
      {"zeros.png", "a character device, not a regular file"},
  };
  // Opening a FIFO to read waits for a writer, and here there is none, so a reader that did not
  // check first would hang the test.
  ASSERT_EQ(mkfifo((folder / "pipe.png").c_str(), 0644), 0);
  std::filesystem::create_symlink("/dev/zero", folder / "zeros.png");
  for (auto [file, message] : cases) {
    try {
      LoadWithFile(file);
      ADD_FAILURE() << file << " was accepted";
    } catch (const UserError& error) {
      EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
      EXPECT_NE(std::string(error.what()).find("map.toml:7: "), std::string::npos) << error.what();
    }
  }
}

// Each would block for ever, never end or fill the memory were it read before its
// kind and size were looked at.
TEST(ScenarioFileTest, WhatIsNoScenarioFileIsRefusedBeforeItIsRead) {
  std::filesystem::path folder = voxelwater::testing::TestFolder("voxelwater-not-scenarios");
  std::filesystem::create_directories(folder);
  ASSERT_EQ(mkfifo((folder / "pipe.toml").c_str(), 0644), 0);
  std::filesystem::create_symlink("/dev/zero", folder / "zeros.toml");
  std::filesystem::create_directory(folder / "folder.toml");
  std::ofstream(folder / "huge.toml");
  // Extends the empty file to 2^40 bytes without writing them; where the file system keeps holes
  // this takes almost no disk space. The limit it must run into is 2^22 bytes.
  std::filesystem::resize_file(folder / "huge.toml", uint64_t{1} << 40);
  const std::pair<const char*, const char*> cases[] = {
      {"pipe.toml", "it is a FIFO (a named pipe), not a regular file"},
      {"zeros.toml", "it is a character device, not a regular file"},
      {"folder.toml", "it is a folder"},
      {"huge.toml", "it holds 1099511627776 bytes; at most 4194304 bytes are read"},
  };
  for (auto [file, message] : cases) {
    try {
      LoadScenarioFile(folder / file);
      ADD_FAILURE() << file << " was accepted";
    } catch (const UserError& error) {
      EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
    }
  }
  std::filesystem::remove_all(folder);
}

TEST(ScenarioCatalogTest, EveryBuiltinScenarioIsAValidFileWithADescription) {
  // An empty catalogue would let the loop below pass without checking anything.
  ASSERT_FALSE(BuiltinScenarios().empty());
  EXPECT_EQ(DefaultScenarioName(), "dam-break");
  for (const BuiltinScenario& builtin : BuiltinScenarios()) {
    Scenario scenario = LoadBuiltin(builtin);
    // The name inside the file must match the one it is listed under.
    EXPECT_EQ(scenario.name, builtin.name);
    EXPECT_FALSE(scenario.description.empty()) << builtin.name;
    EXPECT_GE(scenario.chunksX * scenario.chunksZ, 4) << builtin.name << " should cross chunk borders";
  }
  // At 16 columns to a chunk, the flood spans at least 256 columns each way.
  EXPECT_GE(ResolveScenario("flood").chunksX, 16);
  EXPECT_GE(ResolveScenario("flood").chunksZ, 16);
}

// A bare word is looked up among the built-in scenarios and a name ending in .toml on disk, so the
// two refusals differ: "mase" is an unknown scenario, while maze.toml is a file that cannot be
// read, although a built-in maze exists.
TEST(ScenarioCatalogTest, TellsBuiltinNamesFromFilesAndRefusesUnknownOnes) {
  EXPECT_EQ(ResolveScenario("maze").name, "maze");
  try {
    ResolveScenario("mase");
    ADD_FAILURE() << "unknown name accepted";
  } catch (const UserError& error) {
    EXPECT_NE(std::string(error.what()).find("unknown scenario 'mase'"), std::string::npos);
  }
  try {
    // The path is relative, so the test relies on there being no maze.toml in the folder it runs
    // from.
    ResolveScenario("maze.toml");  // a file name, looked for on disk
    ADD_FAILURE() << "missing file accepted";
  } catch (const UserError& error) {
    EXPECT_NE(std::string(error.what()).find("cannot read scenario file maze.toml"), std::string::npos);
  }
}

}  // namespace
}  // namespace voxelwater::simulator
