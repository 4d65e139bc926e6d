// The active-bit count and scan of the flow calculation, as each processor build
// compiles it, for a benchmark of the scan alone.
#pragma once

#include <cstdint>

/// Visits every set bit of a chunk's 1024 active words; returns the sum of their indices.
#define VOXELWATER_DECLARE_BIT_SCAN(build)          \
  namespace voxelwater {                            \
  inline namespace build {                          \
  int64_t ScanActiveBits(uint64_t* _words);         \
  }                                                 \
  }

VOXELWATER_DECLARE_BIT_SCAN(baseline)
VOXELWATER_DECLARE_BIT_SCAN(wide)
