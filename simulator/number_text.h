// Numbers as people read them in summaries and on charts.
#pragma once

#include <cstdint>
#include <string>

namespace voxelwater::simulator {

/// 1234567 -> "1,234,567".
std::string GroupedNumber(int64_t _value);
/// 1234567 -> "1.23M", 4500 -> "4.5k", 12 -> "12".
std::string ShortNumber(double _value);
/// Seconds as "0.8 s", "1m 05s" or "2h 03m".
std::string DurationText(double _seconds);

}  // namespace voxelwater::simulator
