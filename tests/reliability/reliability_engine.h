// The engine of a reliability test program, with more workers than the machine
// has cores, and a fixture that makes every test a leak test on it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "engine/engine.h"

namespace voxelwater::reliability {

/// Twice the hardware threads: the most workers any comparison asks for.
inline int32_t OversubscribedWorkers() {
  return 2 * static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
}

/// Started on first use with enough workers for every count the matrix compares.
inline engine::Engine& ReliabilityEngine() {
  static std::unique_ptr<engine::Engine> engine = [] {
    engine::EngineOptions options;
    options.workerCount = std::max(8, OversubscribedWorkers());
    return std::make_unique<engine::Engine>(options);
  }();
  return *engine;
}

/// 1, 2, 3, 4, 8 and twice the hardware threads, ascending, each once.
inline std::vector<int32_t> MatrixWorkerCounts() {
  std::vector<int32_t> counts = {1, 2, 3, 4, 8, OversubscribedWorkers()};
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  return counts;
}

class ReliabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Engine().Initialize(-1), 0);
    liveAtStart_ = Engine().LiveAllocations();
  }
  void TearDown() override {
    Engine().EndFrame();
    EXPECT_EQ(Engine().LiveAllocations(), liveAtStart_) << "blocks leaked by this test";
  }
  engine::Engine& Engine() { return ReliabilityEngine(); }

 private:
  int64_t liveAtStart_ = 0;
};

}  // namespace voxelwater::reliability
