// The pieces of the world file that other files of bytes share: the checksummed
// frame around a payload, and the encoding of one chunk. A world file and a file
// of streamed chunks differ in their magic and what their payload lists.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "water/chunk_key.h"
#include "water/water_data_handle.h"
#include "world/byte_stream.h"

namespace voxelwater::world {

/// What a frame holds: its magic, the versions this build reads, and what
/// messages call a file of its kind ("a voxelwater world").
struct FileKind {
  char magic[8];
  uint32_t version;
  const char* noun;
};

/// _payload behind a 24-byte header: _kind's magic and version, the payload's
/// CRC-32 and length.
std::vector<uint8_t> Framed(const FileKind& _kind, std::span<const uint8_t> _payload);

/// A well-formed frame's payload and the version it was written in.
struct CheckedFile {
  std::span<const uint8_t> payload;
  uint32_t version;
};
/// The payload of a well-formed frame of _kind (versions 1 to _kind.version);
/// FormatFault naming what is wrong otherwise.
CheckedFile CheckedPayload(std::span<const uint8_t> _file, const FileKind& _kind);

/// One chunk: its key, 64 mass and 64 state sections, its ground-water columns and
/// its non-zero active words.
void PutChunk(ByteWriter& _writer, ChunkKey _key, const WaterDataHandle& _chunk);
/// The contents PutChunk wrote after the key, into _chunk (fresh from
/// CreateChunkData); FormatFault for a malformed one. What it holds is unchecked:
/// see ImpossibleContent.
void TakeChunkContents(ByteReader& _reader, ChunkKey _key, const WaterDataHandle& _chunk);

}  // namespace voxelwater::world
