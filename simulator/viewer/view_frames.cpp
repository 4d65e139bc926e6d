/*
 * Turns snapshots and section slices into the byte strings the page reads, and bytes into base64
 * text. Both binary encoders append field by field through Writer, so the order of the Put calls
 * is the wire layout and must change together with the reader.
 */
#include "simulator/viewer/view_frames.h"

#include <cstring>
#include <type_traits>

namespace voxelwater::simulator::viewer {

namespace {

class Writer {
 public:
  template <class Value>
  void Put(Value _value) {
    // The value's memory is copied as it stands, which is meaningful only for trivially copyable
    // types.
    static_assert(std::is_trivially_copyable_v<Value>);
    const auto* bytes = reinterpret_cast<const char*>(&_value);
    out.append(bytes, sizeof _value);  // x86-64 is little-endian
  }
  void PutBytes(const void* _bytes, size_t _size) { out.append(static_cast<const char*>(_bytes), _size); }
  std::string& Text() { return out; }

 private:
  std::string out;
};

void PutColumn(Writer& _writer, const ColumnView& _column) {
  _writer.Put(_column.ground);
  _writer.Put(_column.waterTop);
  _writer.Put(_column.groundWaterBottom);
  _writer.Put(_column.groundWaterTop);
  _writer.Put(_column.mass);
  _writer.Put(_column.activeVoxels);
  _writer.Put(_column.flags);
}

}  // namespace

std::string EncodeFrame(const Snapshot& _snapshot, uint32_t _since, uint32_t _generation) {
  // Publication numbers from another world say nothing about this one, so the comparisons start
  // from 0 again.
  if (_generation != _snapshot.generation) _since = 0;
  Writer writer;
  writer.PutBytes("VWF1", 4);
  writer.Put(_snapshot.version);
  writer.Put(_snapshot.generation);
  writer.Put(_snapshot.step);
  writer.Put(_snapshot.bounds.minX);
  writer.Put(_snapshot.bounds.minZ);
  writer.Put(_snapshot.bounds.maxX);
  writer.Put(_snapshot.bounds.maxZ);
  // The chunk count is known only after the loop, so four bytes are reserved here and overwritten
  // at the end.
  size_t countAt = writer.Text().size();
  writer.Put(uint32_t{0});
  uint32_t count = 0;
  for (const std::shared_ptr<const ChunkView>& chunk : _snapshot.chunks) {
    // A chunk whose flags alone changed still goes out, with an empty mask and no columns.
    if (chunk->changedAt <= _since) continue;
    ++count;
    writer.Put(chunk->key.x);
    writer.Put(chunk->key.z);
    writer.Put(chunk->flags);
    uint8_t mask[32] = {};
    // Column 19 (x 3, z 1) sets bit 3 of byte 2.
    for (size_t c = 0; c < 256; ++c)
      if (chunk->columnChangedAt[c] > _since) mask[c / 8] = static_cast<uint8_t>(mask[c / 8] | (1u << (c % 8)));
    writer.PutBytes(mask, sizeof mask);
    // Must use the same test and order as the mask, since the reader pairs set bits with columns
    // by position.
    for (size_t c = 0; c < 256; ++c)
      if (chunk->columnChangedAt[c] > _since) PutColumn(writer, chunk->columns[c]);
  }
  std::memcpy(writer.Text().data() + countAt, &count, sizeof count);
  return std::move(writer.Text());
}

std::string EncodeSection(const SectionSlice& _slice) {
  Writer writer;
  writer.PutBytes("VWS1", 4);
  writer.Put(static_cast<uint8_t>(_slice.along == Axis::X ? 0 : 1));
  // The length is explicit because the bytes are zeros. They bring the header to 8 bytes, so the
  // masses start at offset 28.
  writer.PutBytes("\0\0\0", 3);
  writer.Put(_slice.at);
  writer.Put(_slice.from);
  writer.Put(_slice.length);
  writer.Put(_slice.step);
  writer.PutBytes(_slice.masses.data(), _slice.masses.size() * sizeof(uint16_t));
  writer.PutBytes(_slice.states.data(), _slice.states.size());
  return std::move(writer.Text());
}

std::string Base64(const std::string& _bytes) {
  static constexpr char Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  // Four characters for each started group of three bytes: 4 bytes reserve 8.
  text.reserve((_bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < _bytes.size(); i += 3) {
    size_t left = std::min<size_t>(3, _bytes.size() - i);
    uint32_t group = 0;
    for (size_t b = 0; b < 3; ++b)
      group = (group << 8) | (b < left ? static_cast<uint8_t>(_bytes[i + b]) : 0u);
    // A group of left bytes fills left + 1 digits and pads the rest: the single byte "M" (0x4D)
    // gives "TQ==".
    for (size_t d = 0; d < 4; ++d) text += d <= left ? Digits[(group >> (18 - 6 * d)) & 63] : '=';
  }
  return text;
}

}  // namespace voxelwater::simulator::viewer
