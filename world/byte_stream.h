// Little-endian byte streams for the world file. The library runs on x86-64
// only, so values are copied as they lie in memory.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace voxelwater::world {

/// Appends values to a growing byte array.
class ByteWriter {
 public:
  template <class Value>
  void Put(const Value& _value) {
    static_assert(std::is_trivially_copyable_v<Value>);
    PutBytes(&_value, sizeof(Value));
  }
  void PutBytes(const void* _bytes, size_t _count) {
    const auto* bytes = static_cast<const uint8_t*>(_bytes);
    bytes_.insert(bytes_.end(), bytes, bytes + _count);
  }
  std::vector<uint8_t>& Bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

/// What a reader reports when the bytes do not hold what they should.
class FormatFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Takes values from the front of a byte array; FormatFault when it runs out.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> _bytes) : bytes_(_bytes) {}

  template <class Value>
  Value Take() {
    static_assert(std::is_trivially_copyable_v<Value>);
    Value value;
    TakeBytes(&value, sizeof(Value));
    return value;
  }
  void TakeBytes(void* _to, size_t _count) {
    if (_count > Remaining())
      throw FormatFault("it ends " + std::to_string(_count - Remaining()) + " bytes early, at byte " +
                        std::to_string(bytes_.size()));
    // An empty target may be a null pointer, which memcpy must not be handed.
    if (_count == 0) return;
    memcpy(_to, bytes_.data() + offset_, _count);
    offset_ += _count;
  }
  size_t Remaining() const { return bytes_.size() - offset_; }

 private:
  std::span<const uint8_t> bytes_;
  size_t offset_ = 0;
};

}  // namespace voxelwater::world
