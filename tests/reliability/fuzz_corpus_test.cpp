// The fuzz targets' seed corpora replayed through the fuzz targets' own checks in
// every build: the inputs that once found a fault keep guarding against it under
// gcc, AddressSanitizer and ThreadSanitizer, not only in the clang fuzz build.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tests/reliability/input_checks.h"
#include "tests/support/engine_fixture.h"

namespace voxelwater::reliability {
namespace {

using Check = std::function<std::optional<std::string>(engine::Engine&, std::span<const uint8_t>)>;

struct Corpus {
  std::string name;
  std::string target;  ///< the folder of fuzz/corpus
  Check check;
};

/// Where the world-file check writes its files.
std::filesystem::path ScratchFolder() {
  return std::filesystem::temp_directory_path() / ("voxelwater_fuzz_corpus_" + std::to_string(getpid()));
}

std::vector<uint8_t> ReadFile(const std::filesystem::path& _path) {
  std::ifstream file(_path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void PrintTo(const Corpus& _corpus, std::ostream* _out) { *_out << _corpus.target; }

class FuzzCorpusTest : public testing::EngineTest, public ::testing::WithParamInterface<Corpus> {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    std::filesystem::create_directories(ScratchFolder());
  }
  void TearDown() override {
    std::filesystem::remove_all(ScratchFolder());
    EngineTest::TearDown();
  }
};

TEST_P(FuzzCorpusTest, EveryInputPassesItsTargetsCheck) {
  const std::filesystem::path corpus = std::filesystem::path(VOXELWATER_FUZZ_CORPUS) / GetParam().target;
  int32_t inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    std::vector<uint8_t> input = ReadFile(entry.path());
    std::optional<std::string> fault = GetParam().check(Engine(), input);
    EXPECT_FALSE(fault) << entry.path().filename() << ": " << *fault;
    ++inputs;
  }
  EXPECT_GT(inputs, 0) << "no corpus in " << corpus;
}

INSTANTIATE_TEST_SUITE_P(
    Targets, FuzzCorpusTest,
    ::testing::Values(Corpus{"WorldStep", "world_step", CheckWorldSteps},
                      Corpus{"WorldFile", "world_file",
                             [](engine::Engine& _engine, std::span<const uint8_t> _input) {
                               return CheckWorldFile(_engine, _input, ScratchFolder());
                             }},
                      Corpus{"ScenarioFile", "scenario_file", CheckScenarioFile},
                      Corpus{"ViewerRequest", "viewer_request",
                             [](engine::Engine&, std::span<const uint8_t> _input) { return CheckViewerRequest(_input); }}),
    [](const ::testing::TestParamInfo<Corpus>& _info) { return _info.param.name; });

}  // namespace
}  // namespace voxelwater::reliability
