// FNV-1a, 64 bits: the world's digest. Its constants are fixed forever, and
// values go in as little-endian bytes, so a digest never depends on the machine,
// the build or where anything lies in memory.
#pragma once

#include <cstdint>
#include <type_traits>

namespace voxelwater::world {

class Fnv1a64 {
 public:
  /// Adds the little-endian bytes of an integer.
  template <class Integer>
  void Add(Integer _value) {
    static_assert(std::is_integral_v<Integer>);
    auto bits = static_cast<std::make_unsigned_t<Integer>>(_value);
    for (size_t byte = 0; byte < sizeof(Integer); ++byte) {
      state_ = (state_ ^ static_cast<uint8_t>(bits >> (8 * byte))) * Prime;
    }
  }
  uint64_t Value() const { return state_; }

 private:
  static constexpr uint64_t OffsetBasis = 14695981039346656037ull;
  static constexpr uint64_t Prime = 1099511628211ull;
  uint64_t state_ = OffsetBasis;
};

}  // namespace voxelwater::world
