// Initialization as the engine sees it: the build can be forced and is reported,
// the automatic choice follows the processor, and a resolver that cannot give every
// service leaves the library uninitialised, its job entries touching nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/engine/engine_test.h"

namespace voxelwater::engine {
namespace {

/// The wide build's features as the kernel lists them (it hides AVX when it does not save the AVX state).
bool ProcessorHasWideFeatures() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    std::set<std::string> flags;
    for (std::string flag; words >> flag;) flags.insert(flag);
    for (const char* needed : {"popcnt", "sse2", "pni", "sse4_1", "sse4_2", "avx", "avx2", "fma", "f16c"})
      if (flags.count(needed) == 0) return false;
    return true;
  }
  return false;
}

// The resolver of a test: the engine's, but with one name answered by `replacement`.
const char* replacedService = nullptr;
void* replacement = nullptr;

void* ResolveWithOneReplaced(const char* _name) {
  return std::strcmp(_name, replacedService) == 0 ? replacement : Engine::Resolve(_name);
}

void* NoSharedMemory(const void*, uint32_t, uint32_t) { return nullptr; }

using InitializationTest = EngineTest;

TEST_F(InitializationTest, EachBuildCanBeForcedAndReportsItself) {
  EXPECT_EQ(engine.Initialize(0), 0);
  EXPECT_EQ(engine.SelectedBuild(), 0);
  if (ProcessorHasWideFeatures()) {
    EXPECT_EQ(engine.Initialize(1), 0);
    EXPECT_EQ(engine.SelectedBuild(), 1);
  } else {
    EXPECT_EQ(engine.Initialize(1), -2);
    EXPECT_EQ(engine.SelectedBuild(), -1);
  }
}

TEST_F(InitializationTest, TheAutomaticChoiceIsTheWideBuildWhenTheProcessorHasIt) {
  if (!ProcessorHasWideFeatures()) GTEST_SKIP() << "this processor lacks a feature of the wide build";
  ASSERT_EQ(engine.Initialize(0), 0);
  EXPECT_EQ(engine.Initialize(-1), 0);
  EXPECT_EQ(engine.SelectedBuild(), 1);
}

TEST_F(InitializationTest, BuildNumbersOtherThanAutoBaselineAndWideAreRefused) {
  for (int32_t build : {-2, 2, 100, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}) {
    ASSERT_EQ(engine.Initialize(0), 0);
    EXPECT_EQ(engine.Initialize(build), -3) << build;
    EXPECT_EQ(engine.SelectedBuild(), -1) << build;
  }
}

TEST_F(InitializationTest, AResolverWithoutEveryServiceLeavesTheLibraryUninitialised) {
  struct Case {
    const char* service;
    void* answer;
  };
  const Case cases[] = {
      {ServiceName::GetWorkStealingRange, nullptr},
      {ServiceName::GetThreadIndexCount, nullptr},
      {ServiceName::MallocTracked, nullptr},
      {ServiceName::FreeTracked, nullptr},
      {ServiceName::AbortWithException, nullptr},
      {ServiceName::GetOrCreateSharedMemory, nullptr},
      {ServiceName::GetOrCreateSharedMemory, reinterpret_cast<void*>(&NoSharedMemory)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.service << (c.answer != nullptr ? " without an allocator table" : ""));
    ASSERT_EQ(engine.Initialize(-1), 0);
    replacedService = c.service;
    replacement = c.answer;
    EXPECT_EQ(engine.InitializeWith(&ResolveWithOneReplaced, -1), -1);
    EXPECT_EQ(engine.SelectedBuild(), -1);
  }
}

TEST_F(InitializationTest, JobEntriesOfAnUninitialisedLibraryTouchNothing) {
  replacedService = ServiceName::FreeTracked;
  replacement = nullptr;
  ASSERT_EQ(engine.InitializeWith(&ResolveWithOneReplaced, -1), -1);
  // Records of nothing but poison: reading any pointer of them faults.
  uint64_t record[64];
  std::fill(std::begin(record), std::end(record), PoisonPattern);
  for (JobEntryFn single : {engine.CollectChunks(), engine.UpdateChunks()})
    EXPECT_TRUE(engine.RunSingle(single, record).succeeded);
  for (JobEntryFn parallel : {engine.CalcFlows(), engine.ApplyFlows()})
    EXPECT_TRUE(engine.RunParallelFor(parallel, record, sizeof record, -1, 10, 1).succeeded);
}

// The names a resolver was asked for, in order.
std::vector<std::string> askedFor;

void* ResolveAndRecord(const char* _name) {
  askedFor.emplace_back(_name);
  return Engine::Resolve(_name);
}

TEST_F(InitializationTest, TheLibraryAsksForTheEngineServicesAndNothingElse) {
  askedFor.clear();
  ASSERT_EQ(engine.InitializeWith(&ResolveAndRecord, -1), 0);
  const std::set<std::string> expected = {ServiceName::GetWorkStealingRange,  ServiceName::GetThreadIndexCount,
                                          ServiceName::MallocTracked,         ServiceName::FreeTracked,
                                          ServiceName::AbortWithException,    ServiceName::GetOrCreateSharedMemory};
  EXPECT_EQ(std::set<std::string>(askedFor.begin(), askedFor.end()), expected);
}

}  // namespace
}  // namespace voxelwater::engine
