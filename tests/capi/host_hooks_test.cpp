// What a host hands the library: its own task system (the steps give the digests
// of the library's own pool, whatever the order and count of participants), its
// allocator (every block of the worlds and jobs comes from it and returns to it),
// its log, and worlds that step on one thread while another world answers at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "capi/process_engine.h"
#include "capi/voxelwater_world.h"
#include "tests/support/reversed_task_pool.h"

namespace voxelwater::capi {
namespace {

/// The tests' pool as the C API takes it.
class TestTaskSystem : public testing::ReversedTaskPool {
 public:
  explicit TestTaskSystem(int32_t _threads) : ReversedTaskPool(_threads) {
    engine::HostTaskSystem tasks = Tasks();
    system_ = {tasks.enqueue, tasks.finish, tasks.userContext, tasks.participants};
  }
  const voxelwater_world_task_system* Get() const { return &system_; }

 private:
  voxelwater_world_task_system system_{};
};

voxelwater_world* Create(const voxelwater_world_options& _options, int32_t _chunks = 2) {
  voxelwater_world* world = nullptr;
  EXPECT_EQ(voxelwater_world_create_with_options(&_options, _chunks, _chunks, &world), VOXELWATER_WORLD_OK)
      << voxelwater_world_last_error();
  return world;
}

/// A dam break on a terraced floor across four chunks.
void Build(voxelwater_world* _world) {
  voxelwater_world_box floor = {0, 0, 0, 31, 5, 31}, step = {0, 6, 0, 15, 9, 31}, wall = {14, 10, 0, 14, 20, 31};
  voxelwater_world_box water = {0, 10, 0, 13, 20, 31};
  ASSERT_EQ(voxelwater_world_fill_solid(_world, &floor), VOXELWATER_WORLD_OK);
  ASSERT_EQ(voxelwater_world_fill_solid(_world, &step), VOXELWATER_WORLD_OK);
  ASSERT_EQ(voxelwater_world_fill_solid(_world, &wall), VOXELWATER_WORLD_OK);
  ASSERT_EQ(voxelwater_world_fill_water(_world, &water, VOXELWATER_WORLD_FULL_MASS, nullptr), VOXELWATER_WORLD_OK);
  ASSERT_EQ(voxelwater_world_set_ground_water(_world, 28, 28, 31, 31, 6, 7), VOXELWATER_WORLD_OK);
}

std::vector<uint64_t> Digests(const voxelwater_world_options& _options) {
  voxelwater_world* world = Create(_options);
  Build(world);
  std::vector<uint64_t> digests;
  for (int32_t step = 0; step < 60; ++step) {
    if (step == 10) {
      voxelwater_world_box dam = {14, 10, 0, 14, 20, 31};
      EXPECT_EQ(voxelwater_world_fill_water(world, &dam, 0, nullptr), VOXELWATER_WORLD_OK);
      EXPECT_EQ(voxelwater_world_close_faces(world, &dam, 0), VOXELWATER_WORLD_OK);
      for (int32_t z = 0; z < 32; ++z)
        for (int32_t y = 10; y <= 20; ++y) EXPECT_EQ(voxelwater_world_set_state(world, 14, y, z, 0), 0);
    }
    EXPECT_EQ(voxelwater_world_step(world, 1, nullptr), VOXELWATER_WORLD_OK) << voxelwater_world_last_error();
    uint64_t digest = 0;
    EXPECT_EQ(voxelwater_world_digest(world, &digest), VOXELWATER_WORLD_OK);
    digests.push_back(digest);
  }
  EXPECT_EQ(voxelwater_world_destroy(world), VOXELWATER_WORLD_OK);
  EXPECT_EQ(LiveEngine(), nullptr);
  return digests;
}

TEST(HostHooksTest, StepsOnTheHostsTaskSystemGiveThePoolsDigests) {
  voxelwater_world_options options;
  voxelwater_world_default_options(&options);
  options.worker_count = 2;
  const std::vector<uint64_t> pool = Digests(options);
  for (int32_t participants : {1, 2, 4}) {
    SCOPED_TRACE(std::to_string(participants) + " participants");
    TestTaskSystem tasks(participants);
    voxelwater_world_default_options(&options);
    options.task_system = tasks.Get();
    EXPECT_EQ(Digests(options), pool);
    // The four jobs of every step; the host's pass over these four chunks is too
    // short to be worth a launch, and runs on the stepping thread.
    EXPECT_GE(tasks.Jobs(), 60 * 4) << "the steps ran elsewhere";
  }
}

TEST(HostHooksTest, ATaskSystemThatBreaksItsWordIsRefusedOrFailsTheStep) {
  TestTaskSystem tasks(2);
  voxelwater_world_options options;
  voxelwater_world_default_options(&options);
  options.task_system = tasks.Get();
  options.worker_count = 3;
  voxelwater_world* world = nullptr;
  EXPECT_EQ(voxelwater_world_create_with_options(&options, 1, 1, &world), VOXELWATER_WORLD_INVALID_ARGUMENT);
  EXPECT_NE(std::string(voxelwater_world_last_error()).find("options.worker_count 3 asks for other participants"),
            std::string::npos)
      << voxelwater_world_last_error();
  options.size = sizeof options - 8;
  EXPECT_EQ(voxelwater_world_create_with_options(&options, 1, 1, &world), VOXELWATER_WORLD_INVALID_ARGUMENT);
  EXPECT_NE(std::string(voxelwater_world_last_error()).find("options.size"), std::string::npos);

  std::vector<std::string> logged;
  voxelwater_world_default_options(&options);
  options.task_system = tasks.Get();
  options.log = [](int32_t _level, const char* _message, void* _context) {
    EXPECT_EQ(_level, VOXELWATER_WORLD_LOG_ERROR);
    static_cast<std::vector<std::string>*>(_context)->emplace_back(_message);
  };
  options.log_context = &logged;
  world = Create(options);
  Build(world);
  tasks.DropAParticipant();
  voxelwater_world_step_report report{};
  EXPECT_EQ(voxelwater_world_step(world, 1, &report), VOXELWATER_WORLD_STEP_FAILED);
  EXPECT_STREQ(report.exception_type, "System.InvalidOperationException");
  EXPECT_NE(std::string(report.exception_message).find("finished the job before participant 0 of 1 ran"),
            std::string::npos)
      << report.exception_message;
  ASSERT_EQ(logged.size(), 1u) << "the failed step went elsewhere than the log";
  EXPECT_NE(logged[0].find("failed in collect chunks"), std::string::npos) << logged[0];

  // A later world must not bring another task system or log.
  voxelwater_world_options other;
  voxelwater_world_default_options(&other);
  voxelwater_world* refused = nullptr;
  EXPECT_EQ(voxelwater_world_create_with_options(&other, 1, 1, &refused), VOXELWATER_WORLD_ENGINE_ERROR);
  EXPECT_NE(std::string(voxelwater_world_last_error()).find("task_system"), std::string::npos);
  EXPECT_EQ(voxelwater_world_destroy(world), VOXELWATER_WORLD_OK);
}

/// An allocator that counts its blocks and can be told to fail.
struct CountingHostAllocator {
  std::atomic<int64_t> live{0};
  std::atomic<int64_t> total{0};
  std::atomic<int64_t> failAfter{-1};
  voxelwater_world_allocator hooks{&Allocate, &Free, this};

  static void* Allocate(size_t _size, size_t _alignment, void* _self) {
    auto& self = *static_cast<CountingHostAllocator*>(_self);
    if (self.failAfter.load() == 0) return nullptr;
    if (self.failAfter.load() > 0) --self.failAfter;
    void* block = nullptr;
    if (posix_memalign(&block, _alignment, _size) != 0) return nullptr;
    ++self.live;
    ++self.total;
    return block;
  }
  static void Free(void* _block, size_t, void* _self) {
    --static_cast<CountingHostAllocator*>(_self)->live;
    free(_block);
  }
};

TEST(HostHooksTest, EveryBlockComesFromTheHostsAllocatorAndGoesBackToIt) {
  CountingHostAllocator allocator;
  voxelwater_world_options options;
  voxelwater_world_default_options(&options);
  options.allocator = &allocator.hooks;
  voxelwater_world* world = Create(options);
  Build(world);
  ASSERT_EQ(voxelwater_world_step(world, 20, nullptr), VOXELWATER_WORLD_OK);
  EXPECT_EQ(allocator.live.load(), LiveEngine()->LiveAllocations() + 1) << "a block beside the hook (+1: the table)";

  // The host's allocator running dry is the library's out of memory.
  uint64_t digest = 0, after = 0;
  ASSERT_EQ(voxelwater_world_digest(world, &digest), VOXELWATER_WORLD_OK);
  allocator.failAfter = 0;
  voxelwater_world_box box = {0, 100, 0, 31, 120, 31};
  EXPECT_EQ(voxelwater_world_fill_water(world, &box, 100, nullptr), VOXELWATER_WORLD_OUT_OF_MEMORY);
  allocator.failAfter = -1;
  ASSERT_EQ(voxelwater_world_digest(world, &after), VOXELWATER_WORLD_OK);
  EXPECT_EQ(after, digest);

  EXPECT_EQ(voxelwater_world_destroy(world), VOXELWATER_WORLD_OK);
  EXPECT_EQ(allocator.live.load(), 0) << "blocks the engine never gave back";
  EXPECT_GT(allocator.total.load(), 20);
}

TEST(HostHooksTest, ACallOnOneWorldNeverWaitsForAnotherWorldsStep) {
  TestTaskSystem tasks(2);
  voxelwater_world_options options;
  voxelwater_world_default_options(&options);
  options.task_system = tasks.Get();
  voxelwater_world* busy = Create(options, 4);
  voxelwater_world* idle = Create(options, 1);
  Build(busy);
  std::promise<void> read;
  tasks.HoldNextJob(read.get_future().share());
  // The step holds its first job until the other world has answered; were the two
  // worlds behind one lock, the read would wait for the step and neither would end.
  auto step = std::async(std::launch::async, [&] { return voxelwater_world_step(busy, 3, nullptr); });
  auto mass = std::async(std::launch::async, [&] {
    int32_t value = -1;
    return voxelwater_world_mass(idle, 1, 1, 1, &value);
  });
  std::future_status answered = mass.wait_for(std::chrono::seconds(20));
  read.set_value();
  ASSERT_EQ(answered, std::future_status::ready) << "a read of one world waited for another world's step";
  EXPECT_EQ(mass.get(), VOXELWATER_WORLD_OK);
  EXPECT_EQ(step.get(), VOXELWATER_WORLD_OK);
  EXPECT_EQ(voxelwater_world_destroy(idle), VOXELWATER_WORLD_OK);
  EXPECT_EQ(voxelwater_world_destroy(busy), VOXELWATER_WORLD_OK);
}

}  // namespace
}  // namespace voxelwater::capi
