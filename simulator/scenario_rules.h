// The ranges a scenario's fields must lie in. Scenario files are read against them,
// and so is the run a saved world carries: a saved run may hold nothing a
// scenario file could not say.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "simulator/scenario.h"
#include "water/voxel_index.h"

namespace voxelwater::simulator {

/// An inclusive range of allowed integers.
struct IntRange {
  int64_t min;
  int64_t max;

  bool Holds(int64_t _value) const { return min <= _value && _value <= max; }
};

inline constexpr IntRange HeightRange{0, WorldTop};
inline constexpr IntRange MassRange{1, MaxCompressedMass};
inline constexpr IntRange SeedRange{0, UINT32_MAX};
inline constexpr IntRange DropsRange{1, 100'000};
/// The steps a world may have taken over all its runs: far beyond any run, and far
/// enough below 2^63 that adding a run's steps never overflows.
inline constexpr IntRange SavedStepRange{0, 1'000'000'000'000'000};

/// What a name or description must be: one line of at most 200 characters without
/// control characters, which would reach the terminal as they are.
inline constexpr const char* LabelRule = "one line of at most 200 characters without control characters";
inline bool IsLabel(std::string_view _text) {
  auto isControl = [](char _c) { return static_cast<unsigned char>(_c) < 0x20 || _c == 0x7F; };
  return _text.size() <= 200 && std::none_of(_text.begin(), _text.end(), isControl);
}

}  // namespace voxelwater::simulator
