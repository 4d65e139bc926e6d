// Whole chunks in and out of a world, as a game streams them: contents read and
// written in bulk, chunks added with their contents and removed handing them
// back, and chunks saved and loaded as bytes in the world file's chunk encoding.
// Everything written is recorded as a change, so the next step wakes it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "water/chunk_key.h"
#include "water/ground_water_column.h"
#include "water/water_voxel_state.h"
#include "world/world.h"

namespace voxelwater::world {

/// A chunk's contents in the caller's memory, in the chunk's order: VoxelsPerChunk
/// masses and states at VoxelIndex(x, y, z), VoxelsPerLayer bands at x + 16 z. An
/// empty span is left out: not read, not written.
template <class Mass, class State, class Band>
struct ChunkArraysOf {
  std::span<Mass> masses;
  std::span<State> states;
  std::span<Band> groundWater;
};
using ChunkArrays = ChunkArraysOf<int32_t, WaterVoxelState, GroundWaterColumn>;
using ConstChunkArrays = ChunkArraysOf<const int32_t, const WaterVoxelState, const GroundWaterColumn>;

/// The first value of _arrays that chunk _key may not be given (a mass outside
/// 0..MaxCompressedMass, a state bit that closes no face, a band no world holds),
/// naming the voxel or column; none when all may. A span given must be of its full length.
std::optional<std::string> RefusedContent(ChunkKey _key, const ConstChunkArrays& _arrays);

/// Copies the chunk's contents into the spans given. std::out_of_range when the
/// world holds no such chunk.
void ReadChunkContents(const World& _world, ChunkKey _key, const ChunkArrays& _into);
/// Replaces the chunk's contents by the spans given and records every voxel whose
/// mass or state changed, and the voxels of every band that changed. Check
/// _arrays with RefusedContent first.
void WriteChunkContents(World& _world, ChunkKey _key, const ConstChunkArrays& _arrays);
/// Adds the chunk with the contents given (air where a span is empty) and records
/// its water and the water beside it in the neighbouring chunks, so that both flow
/// on across the new borders. WorldError when it exists.
void AddChunkWithContents(World& _world, ChunkKey _key, const ConstChunkArrays& _arrays);
/// Copies the chunk's contents into the spans given, then removes it.
void TakeChunk(World& _world, ChunkKey _key, const ChunkArrays& _into);

/// The chunks of _keys (each held by the world, none twice, else std::invalid_argument)
/// as checksummed bytes in the world file's chunk encoding.
std::vector<uint8_t> SaveChunks(const World& _world, std::span<const ChunkKey> _keys);
/// Adds the chunks that SaveChunks wrote, each with its water and the water beside it
/// recorded as AddChunkWithContents does. WorldFileError naming _source and the fault
/// for bytes that are damaged or hold what no world does; WorldError when the world
/// holds one of the chunks; either way nothing changes. Returns the keys added.
std::vector<ChunkKey> LoadChunks(World& _world, std::span<const uint8_t> _bytes, const std::string& _source);

}  // namespace voxelwater::world
