// The engine of a reliability test program, with more workers than the machine
// has cores, and a fixture that makes every test a leak test on it. A program
// built with VOXELWATER_PERTURBED_SCHEDULE loads the test copy of the library and
// runs every test under a perturbed schedule.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/schedule_perturbation.h"

namespace voxelwater::reliability {

/// Twice the hardware threads: the most workers any comparison asks for by default.
inline int32_t OversubscribedWorkers() {
  return 2 * static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
}

/// The worker counts listed in VOXELWATER_TEST_WORKERS (e.g. "2,4,15"), so that
/// machines of any size can sweep the same counts; empty when unset. A count that
/// is not a whole number from 1 to 1024 stops the program, naming it.
inline std::vector<int32_t> EnvironmentWorkerCounts() {
  std::vector<int32_t> counts;
  const char* listed = std::getenv("VOXELWATER_TEST_WORKERS");
  if (listed == nullptr) return counts;
  std::istringstream items(listed);
  for (std::string item; std::getline(items, item, ',');) {
    size_t used = 0;
    int32_t count = 0;
    try {
      count = std::stoi(item, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used == 0 || used != item.size() || count < 1 || count > 1024) {
      std::fprintf(stderr, "VOXELWATER_TEST_WORKERS: '%s' is not a worker count from 1 to 1024\n", item.c_str());
      std::exit(2);
    }
    counts.push_back(count);
  }
  return counts;
}

/// _defaults and the counts of VOXELWATER_TEST_WORKERS, ascending, each once.
inline std::vector<int32_t> WorkerCounts(std::vector<int32_t> _defaults) {
  std::vector<int32_t> listed = EnvironmentWorkerCounts();
  _defaults.insert(_defaults.end(), listed.begin(), listed.end());
  std::sort(_defaults.begin(), _defaults.end());
  _defaults.erase(std::unique(_defaults.begin(), _defaults.end()), _defaults.end());
  return _defaults;
}

/// 1, 2, 3, 4, 8, twice the hardware threads and the listed counts.
inline std::vector<int32_t> MatrixWorkerCounts() { return WorkerCounts({1, 2, 3, 4, 8, OversubscribedWorkers()}); }

/// Enough workers for every count the tests compare.
inline int32_t DefaultEngineWorkers() { return std::max(8, MatrixWorkerCounts().back()); }

/// The program's one engine with _workers workers, or on the host's task system
/// _tasks: started on first use, and started again when a test asks for another.
inline engine::Engine& ReliabilityEngine(int32_t _workers = DefaultEngineWorkers(),
                                         const std::optional<engine::HostTaskSystem>& _tasks = std::nullopt) {
  static std::unique_ptr<engine::Engine> engine;
  auto sameTasks = [&] {
    const std::optional<engine::HostTaskSystem>& running = engine->TaskSystem();
    if (!running || !_tasks) return !running && !_tasks;
    return running->userContext == _tasks->userContext && running->participants == _tasks->participants;
  };
  if (engine == nullptr || engine->WorkerCount() != (_tasks ? _tasks->participants : _workers) || !sameTasks()) {
    engine.reset();
    engine::EngineOptions options;
    options.workerCount = _workers;
    options.taskSystem = _tasks;
#ifdef VOXELWATER_PERTURBED_SCHEDULE
    options.libraryPath = engine::PerturbedLibraryPath();
#endif
    engine = std::make_unique<engine::Engine>(options);
  }
  return *engine;
}

/// The seed of a test's perturbed schedule: its name's, so that each test sees
/// another schedule and a failing one reruns with the same seed.
inline uint64_t TestSeed() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::hash<std::string>{}(std::string(test->test_suite_name()) + "." + test->name());
}

class ReliabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Engine().Initialize(-1), 0);
    liveAtStart_ = Engine().LiveAllocations();
#ifdef VOXELWATER_PERTURBED_SCHEDULE
    engine::StartSchedulePerturbation(TestSeed());
#endif
  }
  void TearDown() override {
    engine::StopSchedulePerturbation();
    Engine().EndFrame();
    EXPECT_EQ(Engine().LiveAllocations(), liveAtStart_) << "blocks leaked by this test";
  }
  engine::Engine& Engine() { return ReliabilityEngine(EngineWorkers()); }
  /// The workers of the engine this fixture's tests run on.
  virtual int32_t EngineWorkers() const { return DefaultEngineWorkers(); }

 private:
  int64_t liveAtStart_ = 0;
};

}  // namespace voxelwater::reliability
