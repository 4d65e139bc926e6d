// `voxelwater view` as a user runs it: it says where to open the page, says so
// when it listens beyond this machine, and a stop signal ends it cleanly.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "tests/support/program_run.h"

namespace voxelwater::testing {
namespace {

using namespace std::chrono_literals;

class ViewCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = std::filesystem::temp_directory_path() / ("voxelwater-view-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  /// Starts the program with _arguments in the folder, its output in files there.
  pid_t Start(const std::vector<std::string>& _arguments) {
    std::vector<std::string> words{VOXELWATER_PROGRAM};
    words.insert(words.end(), _arguments.begin(), _arguments.end());
    return StartProgram(std::move(words), folder);
  }

  /// Waits up to 20 s for _text in the program's output.
  bool WaitForOutput(const std::string& _text) {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      if (FileText(folder / "stdout").find(_text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  /// The program's wait status once it ends, or none (and it is killed) after 30 s.
  static std::optional<int> WaitForExit(pid_t _child) {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      int status = 0;
      if (waitpid(_child, &status, WNOHANG) == _child) return status;
      std::this_thread::sleep_for(50ms);
    }
    kill(_child, SIGKILL);
    waitpid(_child, nullptr, 0);
    return std::nullopt;
  }

  std::filesystem::path folder;
};

TEST_F(ViewCommandTest, PrintsTheAddressWarnsBeyondLoopbackAndEndsOnAStopSignal) {
  struct Case {
    const char* host;
    bool warns;
  };
  for (const Case& c : {Case{"127.0.0.1", false}, Case{"0.0.0.0", true}}) {
    SCOPED_TRACE(c.host);
    pid_t viewer = Start({"view", "dam-break", "--port", "0", "--threads", "1", "--host", c.host});
    ASSERT_TRUE(WaitForOutput("open http://127.0.0.1:")) << FileText(folder / "stderr");
    EXPECT_EQ(FileText(folder / "stderr").find("listening on 0.0.0.0") != std::string::npos, c.warns)
        << FileText(folder / "stderr");
    kill(viewer, SIGTERM);
    std::optional<int> status = WaitForExit(viewer);
    ASSERT_TRUE(status) << "voxelwater view did not end on SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
  }
}

TEST_F(ViewCommandTest, AScenarioAndAWorldFileTogetherAreRefused) {
  ProgramOutcome outcome = RunProgram(VOXELWATER_PROGRAM, {"view", "dam-break", "--load", "x.world"}, folder);
  EXPECT_EQ(outcome.exitCode, 2);
  EXPECT_NE(outcome.err.find("--load"), std::string::npos) << outcome.err;
}

}  // namespace
}  // namespace voxelwater::testing
