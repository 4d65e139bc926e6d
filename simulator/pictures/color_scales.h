// The colours and colour ramps of every picture of a world, with no drawing
// library behind them, so anything else that shows a world (the browser
// viewer, for one) can use the very same scales and look the same.
#pragma once

#include <algorithm>
#include <cmath>
#include <span>

namespace voxelwater::simulator {

/// Red, green and blue in [0, 1].
struct Color {
  double red, green, blue;
};

/// Colours shared by the pictures, so one thing looks the same everywhere.
namespace palette {
inline constexpr Color Background{1.0, 1.0, 1.0};
inline constexpr Color Ink{0.13, 0.13, 0.15};
inline constexpr Color Faint{0.45, 0.45, 0.5};
inline constexpr Color NoChunk{0.86, 0.86, 0.86};
inline constexpr Color Air{0.95, 0.97, 0.99};
inline constexpr Color Rock{0.47, 0.39, 0.31};
inline constexpr Color ShallowWater{0.62, 0.85, 0.96};
inline constexpr Color DeepWater{0.04, 0.24, 0.57};
inline constexpr Color OverFull{0.84, 0.14, 0.43};
inline constexpr Color GroundWater{0.12, 0.64, 0.60};
inline constexpr Color ClosedFace{0.10, 0.10, 0.10};
inline constexpr Color Marker{0.89, 0.34, 0.18};
}  // namespace palette

/// A colour stop of a ramp; positions rise from 0 to 1.
struct RampStop {
  double at;
  Color color;
};

/// Ground by its height: the lowest ground of the scale at 0, the highest at 1.
inline constexpr RampStop GroundRamp[] = {
    {0.0, {0.36, 0.55, 0.29}}, {0.5, {0.72, 0.61, 0.42}}, {1.0, {0.91, 0.89, 0.86}}};
/// Water: a column's depth against the deepest of the scale (top view), or a
/// voxel's mass against a full voxel (cross-section).
inline constexpr RampStop WaterRamp[] = {{0.0, palette::ShallowWater}, {1.0, palette::DeepWater}};
/// Where on the ground ramp a world without hills sits.
inline constexpr double FlatGround = 0.3;

inline constexpr Color Mix(Color _from, Color _to, double _t) {
  return {_from.red + (_to.red - _from.red) * _t, _from.green + (_to.green - _from.green) * _t,
          _from.blue + (_to.blue - _from.blue) * _t};
}

/// The colour of a ramp at _t in [0, 1]; outside, the nearest end.
inline Color RampColor(std::span<const RampStop> _ramp, double _t) {
  _t = std::clamp(_t, 0.0, 1.0);
  for (size_t i = 1; i < _ramp.size(); ++i)
    if (_t <= _ramp[i].at)
      return Mix(_ramp[i - 1].color, _ramp[i].color, (_t - _ramp[i - 1].at) / (_ramp[i].at - _ramp[i - 1].at));
  return _ramp.back().color;
}

/// Where a column _depth voxels deep sits on the water ramp whose top is
/// _deepest. The square root keeps puddles of a voxel or two apart from one
/// another even when the scale reaches dozens of voxels.
inline double DepthOnRamp(double _depth, double _deepest) { return std::sqrt(std::clamp(_depth / _deepest, 0.0, 1.0)); }

/// How opaque water _depth voxels deep is over the ground: a thin film lets the
/// ground show through; half a voxel or more hides it.
inline double WaterOpacity(double _depth) { return std::min(1.0, 0.1 + 1.8 * _depth); }

}  // namespace voxelwater::simulator
