// Running out of memory through the C API never ends the process: each call,
// failed at every one of its allocations in turn, returns OUT_OF_MEMORY with the
// world as it was (same digest, same mass, no block left behind), and a step
// returns STEP_FAILED naming the job and "System.OutOfMemoryException", after
// which the world refuses to step until it is loaded again.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "capi/process_engine.h"
#include "capi/voxelwater_world.h"
#include "tests/capi/c_world.h"

namespace voxelwater::capi {
namespace {

/// Water on a floor across four chunks, a few steps in and a change pending: every
/// collection holds something.
void Prepare(voxelwater_world* _world) {
  // Box corners are inclusive, so x and z run 0..31, which is two 16-wide chunks each way, and the
  // floor is ten voxels thick (y 0..9).
  voxelwater_world_box floor = {0, 0, 0, 31, 9, 31};
  // The pool sits on top of the floor and straddles x = 16 and z = 16, the line where the chunks
  // meet, so each of the four chunks holds some of its water.
  voxelwater_world_box water = {10, 10, 10, 21, 14, 21};
  ASSERT_EQ(voxelwater_world_fill_solid(_world, &floor), VOXELWATER_WORLD_OK);
  ASSERT_EQ(voxelwater_world_fill_water(_world, &water, VOXELWATER_WORLD_FULL_MASS, nullptr), VOXELWATER_WORLD_OK);
  ASSERT_EQ(voxelwater_world_step(_world, 3, nullptr), VOXELWATER_WORLD_OK);
  // A pending change, so that the change records hold a block: growing them then
  // replaces one, and a count of blocks shows any left behind.
  ASSERT_EQ(voxelwater_world_set_mass(_world, 0, 255, 0, 0), VOXELWATER_WORLD_OK);
}

// One row of the table below. The name labels a failure in the trace and picks out
// changed_columns, which is excused from the check that something was allocated.
struct Call {
  const char* name;
  std::function<voxelwater_world_status(voxelwater_world*)> run;
};

// Heights for 20 by 20 columns, rising by one every four columns along a row: the cast binds
// before the division, so i = 3 gives 12, i = 4 gives 13 and i = 19 gives 16, and i = 20 starts
// again at 12.
std::vector<int32_t> Terrace() {
  std::vector<int32_t> heights(20 * 20);
  for (size_t i = 0; i < heights.size(); ++i) heights[i] = 12 + static_cast<int32_t>(i % 20) / 4;
  return heights;
}

// Each call is repeated on a fresh world with one more allocation let through before the failure,
// until it completes without meeting one.
TEST(OutOfMemoryTest, EveryCallFailedAtEachAllocationLeavesTheWorldAsItWas) {
  const std::vector<int32_t> heights = Terrace();
  std::vector<int32_t> masses(VOXELWATER_WORLD_CHUNK_VOXELS);
  // Masses cycle through 0, 1000, up to 6000, so a chunk written from them has empty and filled
  // voxels, all far below the largest mass accepted.
  for (size_t i = 0; i < masses.size(); ++i) masses[i] = static_cast<int32_t>(i % 7) * 1000;
  // The load_chunks row captures this by reference, so it may still be empty when the table is
  // built. It must be filled before the first call runs.
  std::vector<uint8_t> chunkBytes;
  const Call calls[] = {
      {"set_mass", [](voxelwater_world* _w) { return voxelwater_world_set_mass(_w, 3, 200, 3, 500); }},
      {"set_state", [](voxelwater_world* _w) { return voxelwater_world_set_state(_w, 3, 200, 3, 5); }},
      {"fill_water",
       [](voxelwater_world* _w) {
         voxelwater_world_box box = {0, 100, 0, 31, 130, 31};
         return voxelwater_world_fill_water(_w, &box, 700, nullptr);
       }},
      {"fill_solid",
       [](voxelwater_world* _w) {
         voxelwater_world_box box = {5, 50, 5, 28, 60, 28};
         return voxelwater_world_fill_solid(_w, &box);
       }},
      {"close_faces",
       [](voxelwater_world* _w) {
         voxelwater_world_box box = {5, 50, 5, 28, 60, 28};
         return voxelwater_world_close_faces(_w, &box, VOXELWATER_WORLD_CLOSED_UP);
       }},
      {"set_ground_water", [](voxelwater_world* _w) { return voxelwater_world_set_ground_water(_w, 0, 0, 20, 20, 1, 3); }},
      {"place_terrain",
       [&](voxelwater_world* _w) { return voxelwater_world_place_terrain(_w, 6, 6, 20, 20, heights.data()); }},
      {"add_chunk", [](voxelwater_world* _w) { return voxelwater_world_add_chunk(_w, 2, 0); }},
      {"add_chunk_contents",
       [&](voxelwater_world* _w) {
         // Chunk (2, 1) lies outside the 2 by 2 world, so this adds a chunk, while the write_chunk
         // row overwrites chunk (1, 1), which exists.
         return voxelwater_world_add_chunk_contents(_w, 2, 1, masses.data(), nullptr, nullptr);
       }},
      {"write_chunk",
       [&](voxelwater_world* _w) { return voxelwater_world_write_chunk(_w, 1, 1, masses.data(), nullptr, nullptr); }},
      {"load_chunks",
       [&](voxelwater_world* _w) {
         return voxelwater_world_load_chunks(_w, chunkBytes.data(), chunkBytes.size(), nullptr);
       }},
      {"changed_columns",
       [](voxelwater_world* _w) {
         // With no buffer and a capacity of 0 the call only has a count to return.
         size_t count = 0;
         return voxelwater_world_changed_columns(_w, 2, nullptr, 0, &count);
       }},
  };
  {
    // The source is four chunks wide so that it has chunks (3, 0) and (3, 1). The worlds under
    // test lack both, so loading these bytes has to add chunks to them.
    World source(4, 2);
    Prepare(source.get());
    // Keys are x, z pairs: four integers name two chunks, and the count passed below is 2.
    const int32_t keys[] = {3, 0, 3, 1};
    size_t size = 0;
    // The first save has no buffer and only reports the size. The second writes into a buffer of
    // that size.
    ASSERT_EQ(voxelwater_world_save_chunks(source.get(), keys, 2, nullptr, 0, &size), VOXELWATER_WORLD_OK);
    chunkBytes.resize(size);
    ASSERT_EQ(voxelwater_world_save_chunks(source.get(), keys, 2, chunkBytes.data(), size, &size), VOXELWATER_WORLD_OK);
  }
  for (const Call& call : calls) {
    SCOPED_TRACE(call.name);
    int32_t failures = 0;
    // The loop has no bound of its own. A call that makes three allocations fails with skipped at
    // 0, 1 and 2, then succeeds at 3 and leaves the loop with failures at 3.
    for (int64_t skipped = 0;; ++skipped) {
      // A new world every round gives the call the same starting point, and so the same
      // allocations to count through. The step at the end of a round would otherwise have moved
      // the water on.
      World world(2, 2);
      Prepare(world.get());
      const uint64_t digest = world.Digest();
      const int64_t mass = world.Mass();
      const int64_t blocks = LiveEngine()->LiveAllocations();
      // The failure is armed after Prepare and after the baseline is read, so that only
      // allocations of the call under test are counted. No label and a size of 0 leave every
      // allocation eligible.
      LiveEngine()->FailNextAllocation(std::nullopt, 0, skipped);
      voxelwater_world_status status = call.run(world.get());
      // False means the armed failure was never reached: the call has fewer allocations than were
      // skipped, so it must have succeeded and the sweep is over. Cancelling also keeps the
      // failure from hitting a later allocation.
      if (LiveEngine()->CancelAllocationFailure() == false) {
        ASSERT_EQ(status, VOXELWATER_WORLD_OK) << voxelwater_world_last_error();
        break;
      }
      ++failures;
      SCOPED_TRACE("failing allocation " + std::to_string(skipped));
      ASSERT_EQ(status, VOXELWATER_WORLD_OUT_OF_MEMORY) << voxelwater_world_last_error();
      EXPECT_NE(std::string(voxelwater_world_last_error()).find("out of memory"), std::string::npos);
      EXPECT_EQ(world.Digest(), digest);
      EXPECT_EQ(world.Mass(), mass);
      EXPECT_EQ(LiveEngine()->LiveAllocations(), blocks);
      // Unlike a failed step, a call that ran out of memory leaves the world able to step at once.
      ASSERT_EQ(voxelwater_world_step(world.get(), 2, nullptr), VOXELWATER_WORLD_OK) << voxelwater_world_last_error();
    }
    // Without this, a call whose allocations the engine cannot fail would succeed in round 0 and
    // pass with nothing tested.
    if (std::string(call.name) != "changed_columns") {
      EXPECT_GT(failures, 0) << "the call allocated nothing tracked";
    }
  }
}

// One world serves all rounds here, because loading the saved bytes is itself the recovery being
// tested.
TEST(OutOfMemoryTest, AStepFailedAtEachAllocationIsReportedAndRefusedUntilALoad) {
  World world(2, 2);
  Prepare(world.get());
  size_t size = 0;
  ASSERT_EQ(voxelwater_world_save_memory(world.get(), nullptr, 0, &size), VOXELWATER_WORLD_OK);
  std::vector<uint8_t> saved(size);
  ASSERT_EQ(voxelwater_world_save_memory(world.get(), saved.data(), size, &size), VOXELWATER_WORLD_OK);
  std::vector<std::string> jobs;
  for (int64_t skipped = 0;; ++skipped) {
    SCOPED_TRACE("failing allocation " + std::to_string(skipped));
    // The load lifts the refusal left by the round before and puts the world back to the same
    // state, so that skipped counts through the same work each time.
    ASSERT_EQ(voxelwater_world_load_memory(world.get(), saved.data(), saved.size()), VOXELWATER_WORLD_OK);
    // A burst of new water makes the step grow its collections.
    voxelwater_world_box more = {0, 40, 0, 31, 41, 31};
    // The water goes in before the failure is armed, so its own allocations are not among those
    // failed.
    ASSERT_EQ(voxelwater_world_fill_water(world.get(), &more, VOXELWATER_WORLD_FULL_MASS, nullptr),
              VOXELWATER_WORLD_OK);
    LiveEngine()->FailNextAllocation(std::nullopt, 0, skipped);
    voxelwater_world_step_report report{};
    voxelwater_world_status status = voxelwater_world_step(world.get(), 2, &report);
    if (LiveEngine()->CancelAllocationFailure() == false) {
      ASSERT_EQ(status, VOXELWATER_WORLD_OK) << voxelwater_world_last_error();
      break;
    }
    ASSERT_EQ(status, VOXELWATER_WORLD_STEP_FAILED) << voxelwater_world_last_error();
    EXPECT_STREQ(report.exception_type, "System.OutOfMemoryException");
    EXPECT_NE(std::string(report.failed_job), "");
    // Only a change of name is recorded: failures in jobs A, A, B leave two entries.
    if (jobs.empty() || jobs.back() != report.failed_job) jobs.emplace_back(report.failed_job);
    int32_t failed = 0;
    ASSERT_EQ(voxelwater_world_has_failed(world.get(), &failed), VOXELWATER_WORLD_OK);
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(voxelwater_world_step(world.get(), 1, nullptr), VOXELWATER_WORLD_REFUSED);
  }
  // Neighbouring entries differ, so two entries mean that at least two different jobs were made to
  // fail.
  EXPECT_GE(jobs.size(), 2u) << "the failures met only one job";
}

}  // namespace
}  // namespace voxelwater::capi
