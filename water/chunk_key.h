// ChunkKey: the horizontal coordinates of a chunk, the key of the chunk store and
// of every chunk set.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/build_namespace.h"

namespace voxelwater {

struct ChunkKey {
  int32_t x;
  int32_t z;
};
static_assert(sizeof(ChunkKey) == 8);
static_assert(offsetof(ChunkKey, x) == 0);
static_assert(offsetof(ChunkKey, z) == 4);

}  // namespace voxelwater

VOXELWATER_BEGIN

/// x * 8976890 + z * 981131 in 32-bit arithmetic that wraps around.
inline int32_t KeyHash(ChunkKey _key) {
  return static_cast<int32_t>(static_cast<uint32_t>(_key.x) * 8976890u + static_cast<uint32_t>(_key.z) * 981131u);
}
inline bool KeysEqual(ChunkKey _a, ChunkKey _b) { return _a.x == _b.x && _a.z == _b.z; }

/// The key _dx, _dz chunks away; components wrap around like the hash.
inline ChunkKey OffsetKey(ChunkKey _key, int32_t _dx, int32_t _dz) {
  return {static_cast<int32_t>(static_cast<uint32_t>(_key.x) + static_cast<uint32_t>(_dx)),
          static_cast<int32_t>(static_cast<uint32_t>(_key.z) + static_cast<uint32_t>(_dz))};
}

VOXELWATER_END
