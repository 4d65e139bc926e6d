/*
 * Gives the pictures a column-by-column view of a live world. The constructor measures the
 * rectangle around the chunks once and throws a UserError for a world that is empty, too far out
 * or too wide. ReadColumn goes back to the chunk store on each call, so voxel changes show up
 * later but the rectangle stays as first measured.
 */
#include "simulator/pictures/stored_world_view.h"

#include <algorithm>
#include <cstdlib>

#include "simulator/user_error.h"

namespace voxelwater::simulator {

namespace {
/// The most columns the chunks' rectangle may cover: the pictures' scales are
/// measured over every one of them, though a picture samples a large world.
constexpr int64_t MaxPictureArea = int64_t{4096} * 4096;
/// Keeps world column coordinates of every chunk within 32 bits.
constexpr int32_t MaxChunkCoordinate = 1 << 26;
}  // namespace

StoredWorldView::StoredWorldView(const world::World& _world) : world(_world) {
  std::vector<ChunkKey> keys = world.ChunkKeys();
  if (keys.empty()) throw UserError("the world has no chunks; there is nothing to draw");
  auto tooFar = [](ChunkKey _key) { return std::max(std::abs(_key.x), std::abs(_key.z)) > MaxChunkCoordinate; };
  // Has to come before the products by 16 below: at the limit, 2^26 * 16 + 15 still fits in
  // int32_t.
  if (std::any_of(keys.begin(), keys.end(), tooFar))
    throw UserError("the world has chunks too far from the origin to draw");
  // Both ends are inclusive: a chunk at x = -1 covers columns -16 to -1.
  bounds = {keys.front().x * 16, keys.front().z * 16, keys.front().x * 16 + 15, keys.front().z * 16 + 15};
  for (ChunkKey key : keys) {
    bounds.minX = std::min(bounds.minX, key.x * 16);
    bounds.minZ = std::min(bounds.minZ, key.z * 16);
    bounds.maxX = std::max(bounds.maxX, key.x * 16 + 15);
    bounds.maxZ = std::max(bounds.maxZ, key.z * 16 + 15);
  }
  // Widened to 64 bits because chunks at both limits would give a width of 2^31 + 16.
  int64_t width = int64_t{bounds.maxX} - bounds.minX + 1, depth = int64_t{bounds.maxZ} - bounds.minZ + 1;
  if (width * depth > MaxPictureArea)
    throw UserError("the world's chunks spread over " + std::to_string(width) + " x " + std::to_string(depth) +
                    " columns; pictures cover at most 4096 x 4096");
}

bool StoredWorldView::ReadColumn(int32_t _x, int32_t _z, ColumnSamples& _column) const {
  ChunkKey key = world::ChunkOfColumn(_x, _z);
  // Leaves _column untouched, so a reused buffer still holds the previous column's samples.
  if (!world.HasChunk(key)) return false;
  const WaterDataHandle& chunk = world.Handle(key);
  // The mask also works below zero: -1 & 15 is 15, where -1 % 16 would be -1.
  int32_t localX = _x & 15, localZ = _z & 15;
  for (int32_t y = 0; y <= WorldTop; ++y) {
    int32_t index = VoxelIndex(localX, y, localZ);
    _column[static_cast<size_t>(y)] = {ReadMass(chunk, index), ReadState(chunk, index),
                                       IsInGroundWaterLayer(chunk, localX, y, localZ)};
  }
  return true;
}

}  // namespace voxelwater::simulator
