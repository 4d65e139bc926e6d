// One stand-in engine per test program, and a fixture that makes every test a leak
// test: whatever a test allocates through the engine it must have freed by the end.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "engine/engine.h"

namespace voxelwater::testing {

/// The test program's engine, started on first use with enough workers to sweep
/// 1, 2, 4 and many, whatever the machine.
inline engine::Engine& TestEngine() {
  static std::unique_ptr<engine::Engine> engine = [] {
    engine::EngineOptions options;
    int32_t hardware = static_cast<int32_t>(std::thread::hardware_concurrency());
    options.workerCount = hardware > 8 ? hardware : 8;
    return std::make_unique<engine::Engine>(options);
  }();
  return *engine;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(TestEngine().Initialize(-1), 0);
    liveAtStart_ = TestEngine().LiveAllocations();
  }
  void TearDown() override {
    TestEngine().EndFrame();
    EXPECT_EQ(TestEngine().LiveAllocations(), liveAtStart_) << "blocks leaked by this test";
  }
  engine::Engine& Engine() { return TestEngine(); }

 private:
  int64_t liveAtStart_ = 0;
};

}  // namespace voxelwater::testing
