// The scan of a chunk's active bits: every set bit visited once, ascending, and
// exactly the bits answered false cleared, at word ends and across words.
#include "water/bit_scan.h"

#include <gtest/gtest.h>

#include <vector>

#include "water/voxel_index.h"
#include "water/water_data_handle.h"

namespace voxelwater {
namespace {

TEST(ActiveBitsScanTest, VisitsEveryBitAscendingAndClearsOnlyTheSettled) {
  const std::vector<std::vector<int32_t>> cases = {
      {},
      {0},
      {VoxelsPerChunk - 1},
      {0, 1, 62, 63, 64, 65},
      {127, 128, 4095, 4096, 40000, 65534, VoxelsPerChunk - 1},
  };
  for (const std::vector<int32_t>& set : cases) {
    std::vector<uint64_t> words(VoxelsPerChunk / 64, 0);
    for (int32_t v : set) SetActive(words.data(), v);
    std::vector<int32_t> visited;
    // Odd indices stay active, even ones settle.
    ActiveBitsScan scan = ScanAndClearActiveBits(words.data(), VoxelsPerChunk, [&](int32_t _v) {
      visited.push_back(_v);
      return _v % 2 == 1;
    });
    EXPECT_EQ(visited, set);
    EXPECT_EQ(scan.visited, static_cast<int32_t>(set.size()));
    EXPECT_EQ(scan.last, set.empty() ? -1 : set.back());
    int32_t settled = 0;
    for (int32_t v : set) {
      settled += v % 2 == 0;
      EXPECT_EQ(IsActive(words.data(), v), v % 2 == 1) << "voxel " << v;
    }
    EXPECT_EQ(scan.cleared, settled);
    EXPECT_EQ(CountActiveBits(words.data(), VoxelsPerChunk), static_cast<int32_t>(set.size()) - settled)
        << "a bit outside the visited ones changed";
  }
}

}  // namespace
}  // namespace voxelwater
