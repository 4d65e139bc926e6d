// The active-bit count and scan alone, in both processor builds, on chunks whose
// active voxels lie sparse, in a band, or everywhere.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bench/active_bit_scan.h"

namespace voxelwater::bench {
namespace {

constexpr int32_t Words = 1024;

/// _fraction of the words carry bits; within the band [_first, _first + span) words.
std::vector<uint64_t> ActiveWords(double _fraction, int32_t _first, int32_t _span) {
  std::vector<uint64_t> words(Words, 0);
  std::mt19937_64 random(7);
  std::bernoulli_distribution carries(_fraction);
  for (int32_t w = _first; w < _first + _span; ++w)
    if (carries(random)) words[w] = random() | 1;
  return words;
}

void RegisterScan(const std::string& _shape, std::vector<uint64_t> _words) {
  struct Build {
    const char* name;
    int64_t (*scan)(uint64_t*);
  };
  for (Build build : {Build{"baseline", voxelwater::baseline::ScanActiveBits}, Build{"wide", voxelwater::wide::ScanActiveBits}})
    benchmark::RegisterBenchmark(("ActiveBitScan/" + _shape + "/" + build.name).c_str(),
                                 [=](benchmark::State& _state) mutable {
                                   for (auto _ : _state) benchmark::DoNotOptimize(build.scan(_words.data()));
                                 })
        ->Unit(benchmark::kNanosecond);
}

}  // namespace

void RegisterScanBenchmarks() {
  RegisterScan("empty", ActiveWords(0, 0, 0));
  RegisterScan("sparse", ActiveWords(0.02, 0, Words));
  RegisterScan("band", ActiveWords(0.9, 384, 128));
  RegisterScan("dense", ActiveWords(1, 0, Words));
}

}  // namespace voxelwater::bench
