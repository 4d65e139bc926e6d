// What a parallel job costs the stand-in engine beyond its work: a job whose
// items do nothing, from posting it to seeing its end, by participants and items.
// Each participant is woken, takes its share a range at a time and then looks
// for ranges to steal; on many cores the lines that this passes between them
// cost more than a light host pass's work.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "bench/bench_engine.h"

namespace voxelwater::bench {
namespace {

void TakeEveryRange(void*, void*, void*, void* _ranges, int32_t _jobIndex) {
  int32_t begin = 0, end = 0;
  while (engine::JobSystem::GetWorkStealingRange(_ranges, _jobIndex, &begin, &end)) {
  }
}

void RunEmptyJobs(benchmark::State& _state, int32_t _participants, int32_t _items) {
  engine::Engine& engine = EngineFor(Implementation::Library, 1);
  uint64_t record = 0;
  for (auto _ : _state) {
    auto start = std::chrono::steady_clock::now();
    engine::JobReport report = engine.RunParallelFor(&TakeEveryRange, &record, sizeof record, -1, _items, 1, _participants);
    _state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!report.succeeded) _state.SkipWithError(report.message.c_str());
  }
}

}  // namespace

void RegisterJobLaunchBenchmarks() {
  for (int32_t participants : WorkerCounts())
    for (int32_t items : {0, 90, 400})
      benchmark::RegisterBenchmark(("EmptyJob/participants:" + std::to_string(participants) + "/items:" +
                                    std::to_string(items))
                                       .c_str(),
                                   RunEmptyJobs, participants, items)
          ->UseManualTime()
          ->Unit(benchmark::kMicrosecond);
}

}  // namespace voxelwater::bench
