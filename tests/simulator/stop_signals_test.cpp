// Stop signals: the first only asks to stop, and a stop never cuts a write short,
// so nothing half-written or temporary is left behind.
#include "simulator/stop_signals.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "simulator/atomic_file.h"
#include "tests/support/test_folder.h"

namespace voxelwater::simulator {
namespace {

class StopSignalsDeathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = voxelwater::testing::TestFolder("voxelwater-stop");
    std::filesystem::create_directories(folder);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  std::filesystem::path folder;
};

TEST_F(StopSignalsDeathTest, TheFirstSignalOnlyAsksAndTheSecondWaitsForTheWriteInProgress) {
  std::filesystem::path picture = folder / "top.png";
  EXPECT_EXIT(
      {
        StopSignals stop(true);
        raise(SIGTERM);
        if (!stop.Requested() || stop.Signal() != SIGTERM) std::_Exit(1);
        WriteAtomically(picture, [](const std::filesystem::path& _temporary) {
          std::ofstream file(_temporary);
          file << "first half, ";
          raise(SIGHUP);
          file << "second half";
        });
        std::_Exit(2);  // the stop, held back during the write, comes as it ends
      },
      ::testing::KilledBySignal(SIGTERM), "");
  std::ifstream written(picture);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "first half, second half");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
}

TEST_F(StopSignalsDeathTest, WithoutFinishingFirstTheFirstSignalStopsAtOnce) {
  EXPECT_EXIT(
      {
        StopSignals stop(false);
        raise(SIGHUP);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGHUP), "");
}

// While the inputs are read and the world built there is nothing to finish, so no
// read, however long, may hold off the first signal.
TEST_F(StopSignalsDeathTest, WhileStartingUpTheFirstSignalStopsAtOnce) {
  EXPECT_EXIT(
      {
        StopSignals stop(true);
        StartingUp starting;
        raise(SIGTERM);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_EXIT(
      {
        StopSignals stop(true);
        raise(SIGINT);
        StartingUp starting;  // a signal that came just before counts too
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

}  // namespace
}  // namespace voxelwater::simulator
