// A fresh stand-in engine per test, and a check at the end of each test that it
// left no block live: every engine test is a leak test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "engine/engine.h"

namespace voxelwater::engine {

/// A service as the library binds it: through the engine's resolver.
template <class Function>
Function BoundService(const char* _name) {
  return reinterpret_cast<Function>(Engine::Resolve(_name));
}

inline EngineOptions WithWorkers(int32_t _workerCount) {
  EngineOptions options;
  options.workerCount = _workerCount;
  return options;
}

class EngineTest : public ::testing::Test {
 protected:
  explicit EngineTest(int32_t _workerCount = 4) : engine(WithWorkers(_workerCount)) {}
  void TearDown() override {
    EXPECT_EQ(engine.LiveAllocations(), 0) << "tracked blocks left live";
    EXPECT_EQ(engine.CountingAllocator().Live(), 0) << "table allocator blocks left live";
  }

  Engine engine;
};

/// An engine of GetParam() workers.
class WorkerSweepTest : public EngineTest, public ::testing::WithParamInterface<int32_t> {
 protected:
  WorkerSweepTest() : EngineTest(GetParam()) {}
};

}  // namespace voxelwater::engine
