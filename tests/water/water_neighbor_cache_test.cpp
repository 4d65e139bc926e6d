// The neighbour cache: resolutions inside the center chunk without the store, and
// across borders (negative keys included) with one lookup.
#include "water/water_neighbor_cache.h"

#include <gtest/gtest.h>

#include "tests/water/rule_fixture.h"

namespace voxelwater {
namespace {

using testing::RuleTest;

class NeighborCacheTest : public RuleTest {
 protected:
  WaterNeighborCacheNative CacheAt(ChunkKey _center, VoxelPosition _position) {
    WaterNeighborCacheNative cache;
    // The store has to be set first, because SetCenter looks the center chunk up in it. The
    // position is a plain field that ResolveNeighbor reads on each call.
    cache.Construct(World().ChunkStore());
    cache.SetCenter(_center);
    cache.voxelPosition = _position;
    return cache;
  }
};

TEST_F(NeighborCacheTest, ResolvesAcrossEveryBorder) {
  struct Case {
    ChunkKey center;
    VoxelPosition position;
    XZOffset offset;
    ChunkKey key;
    VoxelPosition resolved;
  };
  // Each step leaves the chunk on one side: x 15 plus 1 becomes x 0 of the next chunk. The last
  // case starts at a negative key, where x 0 minus 1 leads to chunk -2 at x 15.
  const Case cases[] = {
      {{0, 0}, {15, 9, 4}, WaterNeighborCacheNative::X_POS, {1, 0}, {0, 9, 4}},
      {{0, 0}, {0, 9, 4}, WaterNeighborCacheNative::X_NEG, {-1, 0}, {15, 9, 4}},
      {{0, 0}, {3, 200, 15}, WaterNeighborCacheNative::Z_POS, {0, 1}, {3, 200, 0}},
      {{0, 0}, {3, 0, 0}, WaterNeighborCacheNative::Z_NEG, {0, -1}, {3, 0, 15}},
      {{-1, 0}, {0, 30, 5}, WaterNeighborCacheNative::X_NEG, {-2, 0}, {15, 30, 5}},
  };
  for (ChunkKey key : {ChunkKey{0, 0}, {1, 0}, {-1, 0}, {0, 1}, {0, -1}, {-2, 0}}) World().AddChunk(key);
  for (const Case& c : cases) {
    WaterNeighborCacheNative cache = CacheAt(c.center, c.position);
    NeighborVoxel neighbor = cache.ResolveNeighbor(c.offset);
    ASSERT_TRUE(neighbor.found);
    EXPECT_TRUE(KeysEqual(neighbor.key, c.key)) << neighbor.key.x << "," << neighbor.key.z;
    // Compares addresses, so a cache that returned its own copy of a neighbour's handle would fail
    // even with equal contents.
    EXPECT_EQ(neighbor.handle, &World().Handle(c.key)) << "the stored handle, not a copy";
    EXPECT_EQ(neighbor.x, c.resolved.x);
    EXPECT_EQ(neighbor.y, c.resolved.y);
    EXPECT_EQ(neighbor.z, c.resolved.z);
  }
}

TEST_F(NeighborCacheTest, InsideTheCenterTheStoreIsNotConsulted) {
  WaterNeighborCacheNative cache;
  cache.Construct({});  // no store at all
  // The key is written directly, since SetCenter would need a store to search.
  cache.centerKey = {4, 4};
  // From 7 a step either way along x or z gives 6 or 8, well inside 0 to 15, so none of the four
  // offsets leaves the chunk.
  cache.voxelPosition = {7, 12, 7};
  for (XZOffset offset : {WaterNeighborCacheNative::X_NEG, WaterNeighborCacheNative::X_POS,
                          WaterNeighborCacheNative::Z_NEG, WaterNeighborCacheNative::Z_POS}) {
    NeighborVoxel neighbor = cache.ResolveNeighbor(offset);
    EXPECT_TRUE(neighbor.found);
    // The handle points into the cache object itself, so it is valid only as long as that cache
    // exists.
    EXPECT_EQ(neighbor.handle, &cache.centerData);
    EXPECT_EQ(neighbor.y, 12);
  }
  cache.voxelPosition = {15, 12, 7};
  EXPECT_FALSE(cache.ResolveNeighbor(WaterNeighborCacheNative::X_POS).found) << "an empty store finds nothing";
}

TEST_F(NeighborCacheTest, AMissingChunkIsNotFoundAndAnAbsentCenterIsZero) {
  World().AddChunk({0, 0});
  WaterNeighborCacheNative cache = CacheAt({0, 0}, {15, 1, 1});
  EXPECT_FALSE(cache.ResolveNeighbor(WaterNeighborCacheNative::X_POS).found);
  // The cache held chunk (0, 0) until now. An absent center must overwrite that data with zeros,
  // or rules would go on working with the previous chunk's pointers.
  cache.SetCenter({8, 8});
  const auto* bytes = reinterpret_cast<const unsigned char*>(&cache.centerData);
  for (size_t i = 0; i < sizeof(cache.centerData); ++i) EXPECT_EQ(bytes[i], 0) << "byte " << i;
}

}  // namespace
}  // namespace voxelwater
