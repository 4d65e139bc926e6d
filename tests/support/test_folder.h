// A scratch folder of the running test's own: ctest runs tests of one program in
// parallel processes, so a fixed name would be shared between them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace voxelwater::testing {

/// TempDir/<_prefix>-<test name>-<process id>; neither created nor removed here.
inline std::filesystem::path TestFolder(const std::string& _prefix) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::filesystem::path(::testing::TempDir()) /
         (_prefix + "-" + test->name() + "-" + std::to_string(getpid()));
}

}  // namespace voxelwater::testing
