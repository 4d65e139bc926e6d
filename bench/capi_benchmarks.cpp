// The C API as an engine uses it, each figure beside its baseline:
//   WriteChunk/bulk vs WriteChunk/single_calls: one chunk's masses and states in one
//     call against 65,536 voxelwater_world_set_mass calls;
//   TwoWorlds/side_by_side vs TwoWorlds/one_after_the_other: two dam breaks stepped
//     from two threads at once against the same steps on one thread (4 workers);
//   Step/host_task_system vs Step/pool: a dam break's steps on a plain thread pool
//     of the host's (the tests' one, 4 participants) against the library's own 4 workers;
//   ChangedColumns/steps:N: a renderer's query for the columns that the last N steps
//     of a running dam break changed (asking for the count, then the columns).
// A separate program: the C API's engine is the process's only one.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "capi/voxelwater_world.h"
#include "tests/support/reversed_task_pool.h"

namespace {

void Check(voxelwater_world_status _status) {
  if (_status != VOXELWATER_WORLD_OK) {
    std::fprintf(stderr, "capi bench: %s\n", voxelwater_world_last_error());
    std::abort();
  }
}

voxelwater_world* Create(int32_t _chunks, const voxelwater_world_options* _options = nullptr) {
  voxelwater_world_options options;
  voxelwater_world_default_options(&options);
  options.worker_count = 4;
  voxelwater_world* world = nullptr;
  Check(voxelwater_world_create_with_options(_options != nullptr ? _options : &options, _chunks, _chunks, &world));
  return world;
}

/// The bytes of a dam break: a floor, a reservoir against one side of the world, its wall gone.
std::vector<uint8_t> DamBreak(voxelwater_world* _world, int32_t _chunks) {
  int32_t edge = _chunks * 16 - 1;
  voxelwater_world_box floor = {0, 0, 0, edge, 3, edge};
  voxelwater_world_box water = {0, 4, 0, edge / 3, 20, edge};
  Check(voxelwater_world_fill_solid(_world, &floor));
  Check(voxelwater_world_fill_water(_world, &water, VOXELWATER_WORLD_FULL_MASS, nullptr));
  size_t size = 0;
  Check(voxelwater_world_save_memory(_world, nullptr, 0, &size));
  std::vector<uint8_t> bytes(size);
  Check(voxelwater_world_save_memory(_world, bytes.data(), size, &size));
  return bytes;
}

/// Each round starts from the dam break as built.
void Restart(voxelwater_world* _world, const std::vector<uint8_t>& _bytes) {
  Check(voxelwater_world_load_memory(_world, _bytes.data(), _bytes.size()));
}

void WriteChunkBulk(benchmark::State& _state) {
  voxelwater_world* world = Create(1);
  std::vector<int32_t> masses(VOXELWATER_WORLD_CHUNK_VOXELS);
  std::vector<uint8_t> states(VOXELWATER_WORLD_CHUNK_VOXELS);
  int32_t round = 0;
  for (auto _ : _state) {
    // A different chunk every round, so that every voxel changes and is recorded.
    ++round;
    for (size_t i = 0; i < masses.size(); ++i) masses[i] = static_cast<int32_t>((i + round) % 19500);
    Check(voxelwater_world_write_chunk(world, 0, 0, masses.data(), states.data(), nullptr));
    _state.PauseTiming();
    Check(voxelwater_world_step(world, 1, nullptr));  // consumes the change records
    _state.ResumeTiming();
  }
  Check(voxelwater_world_destroy(world));
}

void WriteChunkSingleCalls(benchmark::State& _state) {
  voxelwater_world* world = Create(1);
  int32_t round = 0;
  for (auto _ : _state) {
    ++round;
    for (int32_t i = 0; i < VOXELWATER_WORLD_CHUNK_VOXELS; ++i)
      Check(voxelwater_world_set_mass(world, i & 15, i >> 8, (i >> 4) & 15, (i + round) % 19500));
    _state.PauseTiming();
    Check(voxelwater_world_step(world, 1, nullptr));
    _state.ResumeTiming();
  }
  Check(voxelwater_world_destroy(world));
}

constexpr int32_t DamChunks = 8;
constexpr int32_t DamSteps = 20;

void TwoWorlds(benchmark::State& _state, bool _sideBySide) {
  voxelwater_world* worlds[2] = {Create(DamChunks), Create(DamChunks)};
  const std::vector<uint8_t> dam = DamBreak(worlds[0], DamChunks);
  for (auto _ : _state) {
    _state.PauseTiming();
    for (voxelwater_world* world : worlds) Restart(world, dam);
    _state.ResumeTiming();
    if (_sideBySide) {
      std::thread other([&] { Check(voxelwater_world_step(worlds[1], DamSteps, nullptr)); });
      Check(voxelwater_world_step(worlds[0], DamSteps, nullptr));
      other.join();
    } else {
      for (voxelwater_world* world : worlds) Check(voxelwater_world_step(world, DamSteps, nullptr));
    }
  }
  for (voxelwater_world* world : worlds) Check(voxelwater_world_destroy(world));
}

/// A plain pool of the host's (the tests' own), as the C API takes it.
class HostPool : public voxelwater::testing::ReversedTaskPool {
 public:
  explicit HostPool(int32_t _threads) : ReversedTaskPool(_threads) {
    voxelwater::engine::HostTaskSystem tasks = Tasks();
    system_ = {tasks.enqueue, tasks.finish, tasks.userContext, tasks.participants};
  }
  const voxelwater_world_task_system* Get() const { return &system_; }

 private:
  voxelwater_world_task_system system_{};
};

void StepOn(benchmark::State& _state, const voxelwater_world_task_system* _tasks) {
  voxelwater_world_options options;
  voxelwater_world_default_options(&options);
  options.worker_count = _tasks != nullptr ? 0 : 4;
  options.task_system = _tasks;
  voxelwater_world* world = Create(DamChunks, &options);
  const std::vector<uint8_t> dam = DamBreak(world, DamChunks);
  for (auto _ : _state) {
    _state.PauseTiming();
    Restart(world, dam);
    _state.ResumeTiming();
    Check(voxelwater_world_step(world, DamSteps, nullptr));
  }
  Check(voxelwater_world_destroy(world));
}

void StepOnPool(benchmark::State& _state) { StepOn(_state, nullptr); }
void StepOnHostTaskSystem(benchmark::State& _state) {
  HostPool pool(4);
  StepOn(_state, pool.Get());
}

void ChangedColumns(benchmark::State& _state) {
  auto steps = static_cast<int32_t>(_state.range(0));
  voxelwater_world* world = Create(DamChunks);
  DamBreak(world, DamChunks);
  Check(voxelwater_world_step(world, 64, nullptr));
  int64_t now = 0;
  Check(voxelwater_world_step_count(world, &now));
  std::vector<voxelwater_world_column_change> columns;
  size_t count = 0;
  for (auto _ : _state) {
    Check(voxelwater_world_changed_columns(world, now - steps, nullptr, 0, &count));
    columns.resize(count);
    Check(voxelwater_world_changed_columns(world, now - steps, columns.data(), columns.size(), &count));
  }
  _state.counters["columns"] = static_cast<double>(count);
  Check(voxelwater_world_destroy(world));
}

BENCHMARK(WriteChunkBulk)->Name("WriteChunk/bulk")->Unit(benchmark::kMicrosecond);
BENCHMARK(WriteChunkSingleCalls)->Name("WriteChunk/single_calls")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(TwoWorlds, side_by_side, true)->Name("TwoWorlds/side_by_side")->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(TwoWorlds, one_after_the_other, false)
    ->Name("TwoWorlds/one_after_the_other")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(StepOnPool)->Name("Step/pool")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(StepOnHostTaskSystem)->Name("Step/host_task_system")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ChangedColumns)->Name("ChangedColumns")->ArgName("steps")->Arg(1)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
