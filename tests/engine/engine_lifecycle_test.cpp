// Starting and stopping the engine: each failed step is named, one engine at a
// time, and reports made where no job can receive them stop the process.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "tests/engine/engine_test.h"

namespace voxelwater::engine {
namespace {

// Tries to start an engine and returns the error's text, or "started". An engine that does start
// is destroyed on the way out, so the helper never keeps the one place an engine can take.
std::string StartFailure(const EngineOptions& _options) {
  try {
    Engine engine(_options);
  } catch (const std::runtime_error& _error) {
    return _error.what();
  }
  return "started";
}

// The cases fail at successive steps: the library cannot be loaded, a real library lacks the
// expected export, and initialization rejects the build.
TEST(EngineStartTest, AFailedStartNamesItsStepAndLeavesRoomForTheNextEngine) {
  struct Case {
    const char* libraryPath;
    int32_t build;
    const char* expected;
  };
  const Case cases[] = {
      {"/nonexistent/libvoxelwater.so", -1, "cannot load /nonexistent/libvoxelwater.so"},
      {"/lib/x86_64-linux-gnu/libm.so.6", -1, "libm.so.6 does not export voxelwater_initialize_build"},
      {"", 7, "with build 7 returned -3"},
  };
  for (const Case& c : cases) {
    EngineOptions options = WithWorkers(2);
    options.libraryPath = c.libraryPath;
    options.build = c.build;
    EXPECT_NE(StartFailure(options).find(c.expected), std::string::npos)
        << StartFailure(options) << "\nexpected: " << c.expected;
  }
  // This start succeeds only if none of the failed ones above still counts as the living engine.
  Engine engine(WithWorkers(2));
  EXPECT_NE(engine.SelectedBuild(), -1);
}

TEST(EngineStartTest, OnlyOneEngineLivesAtATime) {
  {
    Engine first(WithWorkers(1));
    // The second start is refused while first is in scope. Once that scope ends, the same options
    // start normally.
    EXPECT_NE(StartFailure(WithWorkers(1)).find("another Engine is alive"), std::string::npos);
    EXPECT_EQ(first.WorkerCount(), 1) << "the refused engine leaves the live one alone";
    EXPECT_NE(first.SelectedBuild(), -1);
  }
  Engine second(WithWorkers(1));
  EXPECT_NE(second.SelectedBuild(), -1);
}

/// Sets VOXELWATER_JOB_LIBRARY for one scope.
class JobLibraryVariable {
 public:
  // The engine:: prefix is needed because inside this class the bare name means the class, not the
  // constant holding the variable's name. The final 1 replaces a value already set.
  explicit JobLibraryVariable(const char* _value) { setenv(engine::JobLibraryVariable, _value, 1); }
  ~JobLibraryVariable() { unsetenv(engine::JobLibraryVariable); }
};

TEST(EngineStartTest, TheJobLibraryIsTheOneBesideTheHostUnlessOneIsNamed) {
  // The tests' programs and libraries share one folder with the job library.
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe");
  const std::string beside = (executable.parent_path() / "libvoxelwater.so").string();
  EXPECT_EQ(FindJobLibrary(), beside);
  // A path passed in comes back as given, even though no such file exists: finding does not check,
  // loading does.
  EXPECT_EQ(FindJobLibrary("/elsewhere/libvoxelwater.so"), "/elsewhere/libvoxelwater.so");
  {
    Engine engine(WithWorkers(1));
    EXPECT_EQ(engine.LibraryPath(), beside);
    // There is one thread index more than there are workers.
    EXPECT_EQ(engine.ThreadIndexCount(), 2);
  }
  {
    JobLibraryVariable named("relative/libvoxelwater.so");
    // A relative path in the variable is resolved against the current directory.
    const std::string absolute = (std::filesystem::current_path() / "relative/libvoxelwater.so").string();
    EXPECT_EQ(FindJobLibrary(), absolute) << "a named library is never searched for";
    EXPECT_EQ(FindJobLibrary("/chosen/libvoxelwater.so"), "/chosen/libvoxelwater.so") << "the setting wins";
    // The load error also says where the path came from, so a stale variable can be spotted.
    EXPECT_NE(StartFailure(WithWorkers(1)).find("cannot load " + absolute + " (named by VOXELWATER_JOB_LIBRARY)"),
              std::string::npos);
  }
}

TEST(EngineStartDeathTest, AServiceCalledWhileNoEngineLivesStopsTheProcess) {
  // This style runs the test program afresh for the child instead of continuing from a fork, which
  // matters in a process that has started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Services().mallocTracked(16, 16, 4, 0), "MallocTracked called while no Engine is alive");
}

using EngineDeathTest = EngineTest;

// The fixture's engine is alive, but the calling thread runs no job that could take the report, so
// the abort ends the process.
TEST_F(EngineDeathTest, AnAbortOutsideAnyJobPrintsTheReportAndStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(AbortJob("System.InvalidOperationException", "host side gave up"),
               "uncaught System.InvalidOperationException outside any job: host side gave up");
}

}  // namespace
}  // namespace voxelwater::engine
