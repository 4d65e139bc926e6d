// A world of the C API for one test, destroyed at its end.
#pragma once

#include <gtest/gtest.h>

#include "capi/voxelwater_world.h"

namespace voxelwater::capi {

// Ties one world handle to the scope of a test and turns a failing C API call into a failed
// expectation, so the test body can use the returned values directly.
class World {
 public:
  explicit World(int32_t _chunksX = 2, int32_t _chunksZ = 1, const voxelwater_world_settings* _settings = nullptr) {
    EXPECT_EQ(voxelwater_world_create(_settings, _chunksX, _chunksZ, &world_), VOXELWATER_WORLD_OK)
        << voxelwater_world_last_error();
  }
  ~World() { EXPECT_EQ(voxelwater_world_destroy(world_), VOXELWATER_WORLD_OK); }
  // A copy would hold the same handle, and both destructors would destroy it.
  World(const World&) = delete;
  World& operator=(const World&) = delete;
  voxelwater_world* get() const { return world_; }
  uint64_t Digest() const {
    uint64_t digest = 0;
    EXPECT_EQ(voxelwater_world_digest(world_, &digest), VOXELWATER_WORLD_OK);
    return digest;
  }
  int64_t Mass() const {
    int64_t outside = 0, inside = 0;
    EXPECT_EQ(voxelwater_world_total_mass(world_, &outside, &inside), VOXELWATER_WORLD_OK);
    // Only the first of the two totals counts here.
    return outside;
  }

 private:
  voxelwater_world* world_ = nullptr;
};

}  // namespace voxelwater::capi
