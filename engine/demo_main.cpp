// voxelwater-demo: starts the stand-in engine, names the library's processor build
// and runs one empty parallel-for on every worker. A stopgap until the simulator.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <vector>

#include "engine/engine.h"

namespace {

using namespace voxelwater;
using namespace voxelwater::engine;

// Checks that the engine can spread work: it runs a parallel-for that only counts, then tests that
// each worker ran and that all 1000 indices were handed out. Run shares a DemoRecord with the
// workers by pointer and compares the flags and the sum that TakeEveryRange leaves in it. A
// mismatch or an exception ends in exit code 1.
struct DemoRecord {
  std::atomic<int32_t>* workersRan;  ///< one flag per job index
  std::atomic<int32_t>* indicesHandedOut;
};

void TakeEveryRange(void* _record, void*, void*, void* _ranges, int32_t _jobIndex) {
  auto& record = *static_cast<DemoRecord*>(_record);
  // Set before asking for a range, so a worker that finds nothing left still counts as having run.
  record.workersRan[_jobIndex].store(1);
  int32_t begin = 0, end = 0;
  while (Services().getWorkStealingRange(_ranges, _jobIndex, &begin, &end)) {
    // Adds the length of the range, so begin 32 and end 48 add 16. Workers add at the same time,
    // hence the atomic.
    record.indicesHandedOut->fetch_add(end - begin);
    begin = end = 0;
  }
}

int Run() {
  Engine engine;
  std::printf("build: %s, workers: %d\n", engine.SelectedBuild() == 1 ? "wide" : "baseline", engine.WorkerCount());
  constexpr int32_t Length = 1000;
  std::vector<std::atomic<int32_t>> workersRan(static_cast<size_t>(engine.WorkerCount()));
  std::atomic<int32_t> indicesHandedOut{0};
  DemoRecord record{workersRan.data(), &indicesHandedOut};
  JobReport report = engine.RunParallelFor(&TakeEveryRange, &record, sizeof record, -1, Length, 16);
  auto ran = std::count(workersRan.begin(), workersRan.end(), 1);
  bool complete = report.succeeded && ran == engine.WorkerCount() && indicesHandedOut == Length;
  std::printf("empty parallel-for: %s, %d of %d workers ran, %d of %d indices handed out\n",
              complete ? "ok" : "FAILED", static_cast<int>(ran), engine.WorkerCount(), indicesHandedOut.load(),
              Length);
  return complete ? 0 : 1;
}

}  // namespace

int main() {
  try {
    return Run();
  } catch (const std::exception& _error) {
    std::fprintf(stderr, "voxelwater-demo: %s\n", _error.what());
    return 1;
  }
}
