// The binary answers of the viewer's API, little-endian throughout, as the page
// reads them with a DataView.
//
// Frame ("VWF1"): u32 version, u32 generation, i64 step, i32 minimum and maximum
// chunk x and z, u32 chunk count; per chunk: i32 x, i32 z, u8 chunk flags, a
// 32-byte mask of the columns that follow (bit c of byte c / 8 for column
// c = z * 16 + x), then 10 bytes per masked column: ground, water top,
// ground-water bottom and top, u32 mass, active voxels, column flags.
//
// The stream (/api/stream, Server-Sent Events): one event a publication that
// the client has not seen, "data:" a JSON object of "state" (as /api/state),
// "history" (the steps since the last event, as /api/history) and "frame", a
// frame since the client's last, gzip-compressed and in base64.
//
// Section ("VWS1"): u8 axis along which the plane runs (0: x, 1: z), 3 bytes
// zero, i32 at, i32 from, i32 length, i64 step, then length * 256 u16 masses and
// length * 256 state bytes, column by column from y 0 up.
#pragma once

#include <cstdint>
#include <string>

#include "simulator/viewer/live_world.h"

namespace voxelwater::simulator::viewer {

/// The chunks and columns changed after publication _since of generation
/// _generation; everything when the snapshot is of another generation.
std::string EncodeFrame(const Snapshot& _snapshot, uint32_t _since, uint32_t _generation);
std::string EncodeSection(const SectionSlice& _slice);
/// _bytes in base64 (RFC 4648, padded), for binary data inside a text stream.
std::string Base64(const std::string& _bytes);

}  // namespace voxelwater::simulator::viewer
