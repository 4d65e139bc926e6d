// What the dynamic linker sees of the library is its contract: seven exports, C
// library imports with symbol versions, and no other shared object needed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/boundary/tool_output.h"

namespace voxelwater::engine {
namespace {

class LibrarySymbolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (VOXELWATER_SANITIZER_BUILD) GTEST_SKIP() << "a sanitizer build links its runtime into the library";
  }
};

/// The first field of each line: nm's posix format puts the name there.
std::vector<std::string> Names(const std::vector<std::string>& _lines) {
  std::vector<std::string> names;
  for (const std::string& line : _lines) names.push_back(line.substr(0, line.find(' ')));
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(LibrarySymbolsTest, ExportsExactlyTheSevenEntryPoints) {
  std::vector<std::string> expected = {
      "WaterSimulationApplyFlows_Execute",    "WaterSimulationCalcFlows_Execute", "WaterSimulationCollectChunks_Execute",
      "WaterSimulationUpdateChunks_Execute",  "voxelwater_initialize",            "voxelwater_initialize_build",
      "voxelwater_selected_build",
  };
  EXPECT_EQ(Names(ToolOnLibrary("nm -D --defined-only --format=posix")), expected);
}

TEST_F(LibrarySymbolsTest, ImportsOnlyVersionedCLibrarySymbols) {
  for (const std::string& name : Names(ToolOnLibrary("nm -D --undefined-only --format=posix")))
    EXPECT_NE(name.find("@GLIBC_"), std::string::npos) << name << " does not come from the C library";
}

TEST_F(LibrarySymbolsTest, NeedsNoSharedObjectButTheCLibrary) {
  for (const std::string& line : ToolOnLibrary("readelf -d")) {
    if (line.find("(NEEDED)") == std::string::npos) continue;
    std::string needed = line.substr(line.find('[') + 1, line.find(']') - line.find('[') - 1);
    EXPECT_TRUE(needed == "libc.so.6" || needed == "ld-linux-x86-64.so.2") << needed;
  }
}

}  // namespace
}  // namespace voxelwater::engine
