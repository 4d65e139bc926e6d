// WaterNeighborCacheNative: the center chunk of a job with a copy of its handle,
// the current voxel, and the lookup of its horizontal neighbour voxel, inside the
// center chunk without hashing, across a border with one chunk store lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "host/build_namespace.h"
#include "host/engine_hash_map.h"
#include "water/chunk_key.h"
#include "water/water_data_handle.h"

namespace voxelwater {

/// A horizontal offset: x component first, z second.
struct XZOffset {
  int32_t x;
  int32_t z;
};

struct VoxelPosition {
  int32_t x;
  int32_t y;
  int32_t z;
};
static_assert(sizeof(VoxelPosition) == 12);

}  // namespace voxelwater

VOXELWATER_BEGIN

using ChunkStore = EngineHashMapView<ChunkKey, WaterDataHandle>;

/// The result of a resolution; handle is the cache's centerData or the stored handle.
struct NeighborVoxel {
  bool found;
  ChunkKey key;
  const WaterDataHandle* handle;
  int32_t x;
  int32_t y;
  int32_t z;
};

/// The four chunks beside the center, in the order X_NEG, X_POS, Z_NEG, Z_POS: a
/// job looks them up once per chunk instead of once per voxel on a border. The
/// chunk store does not change while a job runs, so the answers stay right.
struct BesideChunks {
  ChunkKey keys[4];
  const WaterDataHandle* handles[4];  ///< the stored handles; null where the store has none
};

/// The place of a unit offset in BesideChunks.
inline constexpr int32_t SideIndex(int32_t _dx, int32_t _dz) { return _dx != 0 ? (_dx > 0) : 2 + (_dz > 0); }

struct WaterNeighborCacheNative {
  static constexpr XZOffset X_NEG{-1, 0};
  static constexpr XZOffset X_POS{1, 0};
  static constexpr XZOffset Z_NEG{0, -1};
  static constexpr XZOffset Z_POS{0, 1};

  EngineHashMapField chunks;
  ChunkKey centerKey;
  VoxelPosition voxelPosition;
  uint32_t padding;
  WaterDataHandle centerData;

  /// chunks := the job record's chunk store field; every other byte := 0.
  void Construct(const EngineHashMapField& _chunks) {
    memset(static_cast<void*>(this), 0, sizeof(*this));
    chunks = _chunks;
  }

  void SetCenter(ChunkKey _key) {
    centerKey = _key;
    const WaterDataHandle* stored = StoredHandle(_key);
    if (stored != nullptr)
      centerData = *stored;
    else
      memset(static_cast<void*>(&centerData), 0, sizeof(centerData));
  }

  /// The handle the chunk store holds under _key, or null (also for an empty store).
  const WaterDataHandle* StoredHandle(ChunkKey _key) const {
    if (chunks.header == nullptr) return nullptr;
    return ChunkStore(chunks.header).Find(_key);
  }

  NeighborVoxel ResolveNeighbor(int32_t _dx, int32_t _dz) const {
    int32_t nx = voxelPosition.x + _dx;
    int32_t nz = voxelPosition.z + _dz;
    int32_t y = voxelPosition.y;
    if (IsInsideChunk(nx, nz)) return {true, centerKey, &centerData, nx, y, nz};
    ChunkKey key = OffsetKey(centerKey, nx >> 4, nz >> 4);
    const WaterDataHandle* stored = StoredHandle(key);
    if (stored == nullptr) return {false, key, nullptr, 0, 0, 0};
    return {true, key, stored, nx & 15, y, nz & 15};
  }
  NeighborVoxel ResolveNeighbor(XZOffset _offset) const { return ResolveNeighbor(_offset.x, _offset.z); }

  /// The chunks beside the center (an empty store has none).
  BesideChunks LookUpBeside() const {
    BesideChunks beside;
    constexpr XZOffset order[4] = {X_NEG, X_POS, Z_NEG, Z_POS};
    for (int32_t side = 0; side < 4; ++side) {
      beside.keys[side] = OffsetKey(centerKey, order[side].x, order[side].z);
      beside.handles[side] = StoredHandle(beside.keys[side]);
    }
    return beside;
  }
};
static_assert(sizeof(WaterNeighborCacheNative) == 176);
static_assert(offsetof(WaterNeighborCacheNative, chunks) == 0);
static_assert(offsetof(WaterNeighborCacheNative, centerKey) == 16);
static_assert(offsetof(WaterNeighborCacheNative, voxelPosition) == 24);
static_assert(offsetof(WaterNeighborCacheNative, centerData) == 40);

VOXELWATER_END
