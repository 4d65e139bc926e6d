// Compiled once per processor build, like the water code.
#include "bench/active_bit_scan.h"

#include "water/bit_scan.h"
#include "water/voxel_index.h"

VOXELWATER_BEGIN

int64_t ScanActiveBits(uint64_t* _words) {
  int64_t sum = 0;
  ScanAndClearActiveBits(_words, VoxelsPerChunk, [&](int32_t _voxelIndex) {
    sum += _voxelIndex;
    return true;
  });
  return sum;
}

VOXELWATER_END
