// What this machine's memory moves, for the jobs' bytes per second to stand
// beside: plain std::thread workers, each streaming over its own slice of one
// buffer, reading it or adding to it in place, on one thread and on several. A
// buffer of 16 MiB stays in the last-level cache; one of 512 MiB goes to memory.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_engine.h"

namespace voxelwater::bench {
namespace {

enum class Access { Read, ReadModifyWrite };

/// Sums the words, so that the reads are not optimised away, a cache line at a
/// time into eight sums: one chain of adds would bound the reads, not the memory.
uint64_t ReadSlice(const uint64_t* _words, size_t _count) {
  uint64_t sums[8] = {};
  for (size_t i = 0; i + 8 <= _count; i += 8)
    for (size_t lane = 0; lane < 8; ++lane) sums[lane] += _words[i + lane];
  uint64_t sum = 0;
  for (uint64_t lane : sums) sum += lane;
  return sum;
}

void AddToSlice(uint64_t* _words, size_t _count) {
  for (size_t i = 0; i < _count; ++i) _words[i] += i;
}

struct BandwidthRun {
  Access access;
  size_t mebibytes;
  int32_t threads;

  std::string Name() const {
    return std::string("Bandwidth/") + (access == Access::Read ? "read" : "read_write") +
           "/MiB:" + std::to_string(mebibytes) + "/threads:" + std::to_string(threads);
  }

  void operator()(benchmark::State& _state) const {
    size_t words = mebibytes * (size_t{1} << 20) / sizeof(uint64_t);
    auto buffer = std::make_unique<uint64_t[]>(words);
    for (size_t i = 0; i < words; ++i) buffer[i] = i;  // every page mapped before timing
    size_t slice = words / static_cast<size_t>(threads);
    // Each thread streams at least 64 MiB per measurement, so starting the threads weighs little.
    size_t passes = std::max<size_t>(1, (size_t{64} << 20) / (slice * sizeof(uint64_t)));
    std::vector<uint64_t> sums(static_cast<size_t>(threads) * 8);
    int64_t bytes = 0;
    for (auto _ : _state) {
      auto start = std::chrono::steady_clock::now();
      std::vector<std::thread> running;
      for (int32_t t = 0; t < threads; ++t)
        running.emplace_back([&, t] {
          uint64_t* mine = buffer.get() + slice * static_cast<size_t>(t);
          for (size_t pass = 0; pass < passes; ++pass) {
            if (access == Access::Read)
              sums[static_cast<size_t>(t) * 8] += ReadSlice(mine, slice);
            else
              AddToSlice(mine, slice);
          }
        });
      for (std::thread& thread : running) thread.join();
      _state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      int64_t streamed = static_cast<int64_t>(slice * sizeof(uint64_t) * passes) * threads;
      bytes += access == Access::Read ? streamed : 2 * streamed;
    }
    benchmark::DoNotOptimize(sums.data());
    _state.SetBytesProcessed(bytes);
  }
};

}  // namespace

void RegisterBandwidthBenchmarks() {
  std::vector<int32_t> threadCounts = {1, 8};
  if (AllWorkers() != 8 && AllWorkers() != 1) threadCounts.push_back(AllWorkers());
  for (Access access : {Access::Read, Access::ReadModifyWrite})
    for (size_t mebibytes : {size_t{16}, size_t{512}})
      for (int32_t threads : threadCounts) {
        BandwidthRun run{access, mebibytes, threads};
        benchmark::RegisterBenchmark(run.Name().c_str(), run)->UseManualTime()->Unit(benchmark::kMillisecond);
      }
}

}  // namespace voxelwater::bench
