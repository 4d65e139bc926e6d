/*
 * Turns counts, sizes and durations into short text, each function picking its format from the
 * size of the value.
 */
#include "simulator/number_text.h"

#include <cmath>
#include <cstdio>

namespace voxelwater::simulator {

std::string GroupedNumber(int64_t _value) {
  // The sign is dropped in unsigned arithmetic because the lowest int64_t has no positive
  // counterpart.
  std::string digits = std::to_string(_value < 0 ? -static_cast<uint64_t>(_value) : static_cast<uint64_t>(_value));
  // Works from the right, so positions still to visit don't move: 1234567 becomes 1234,567 and
  // then 1,234,567.
  for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return _value < 0 ? "-" + digits : digits;
}

std::string ShortNumber(double _value) {
  static constexpr struct {
    double scale;
    const char* suffix;
  } Units[] = {{1e9, "G"}, {1e6, "M"}, {1e3, "k"}};
  char text[32];
  for (const auto& unit : Units)
    if (std::fabs(_value) >= unit.scale) {
      std::snprintf(text, sizeof text, "%.3g%s", _value / unit.scale, unit.suffix);
      return text;
    }
  std::snprintf(text, sizeof text, "%.3g", _value);
  return text;
}

std::string DurationText(double _seconds) {
  char text[32];
  if (_seconds < 60) {
    std::snprintf(text, sizeof text, _seconds < 10 ? "%.1f s" : "%.0f s", _seconds);
    return text;
  }
  // Rounding to whole seconds before splitting carries into the minutes: 119.6 becomes 120 and
  // reads 2m 00s.
  auto whole = static_cast<int64_t>(std::llround(_seconds));
  if (whole < 3600)
    std::snprintf(text, sizeof text, "%lldm %02llds", static_cast<long long>(whole / 60),
                  static_cast<long long>(whole % 60));
  else
    std::snprintf(text, sizeof text, "%lldh %02lldm", static_cast<long long>(whole / 3600),
                  static_cast<long long>(whole / 60 % 60));
  return text;
}

}  // namespace voxelwater::simulator
