// The world's total mass and its digest.
#include "world/chunk_memory.h"
#include "world/digest.h"
#include "world/world.h"

namespace voxelwater::world {
namespace {

void AddChunkToDigest(Fnv1a64& _digest, ChunkKey _key, const WaterDataHandle& _chunk) {
  _digest.Add(_key.x);
  _digest.Add(_key.z);
  SectionedLayer<int32_t> masses = MassLayer(_chunk);
  for (int32_t v = 0; v < VoxelsPerChunk; ++v) _digest.Add(masses.Read(v));
  for (int32_t w = 0; w < ActiveWordsPerChunk; ++w) _digest.Add(_chunk.activeVoxels[w]);
}

}  // namespace

uint64_t World::Digest() const {
  Fnv1a64 digest;
  std::vector<ChunkKey> keys = ChunkKeys();
  digest.Add(static_cast<uint32_t>(keys.size()));
  for (ChunkKey key : keys) AddChunkToDigest(digest, key, Handle(key));
  std::vector<ChunkKey> active = ActiveChunks();
  digest.Add(static_cast<uint32_t>(active.size()));
  for (ChunkKey key : active) {
    digest.Add(key.x);
    digest.Add(key.z);
  }
  return digest.Value();
}

WorldMass World::TotalMass() const {
  WorldMass total;
  for (ChunkKey key : ChunkKeys()) {
    const WaterDataHandle& chunk = Handle(key);
    SectionedLayer<int32_t> masses = MassLayer(chunk);
    for (int32_t v = 0; v < VoxelsPerChunk; ++v) {
      bool inLayer = voxelwater::IsInGroundWaterLayer(chunk.groundWaterColumns[ColumnIndex(v)], VoxelY(v));
      (inLayer ? total.insideGroundWater : total.outsideGroundWater) += masses.Read(v);
    }
  }
  return total;
}

}  // namespace voxelwater::world
