// PictureScales: the colour scales and the height range a world's pictures are
// drawn to. A run fixes them once, from the world it starts with and what its
// rain can add, so every frame of the run is drawn alike: frames can be
// compared side by side and played as an animation.
#pragma once

#include <cstdint>
#include <optional>

#include "simulator/pictures/world_view.h"

namespace voxelwater::simulator {

struct PictureScales {
  int32_t lowestGround = 0;  ///< the ends of the ground ramp: the y just above the ground
  int32_t highestGround = 0;
  double deepest = 1;  ///< water depth, in voxels, at the deep end of the water ramp
  int32_t sectionBottom = 0;  ///< the y range the cross-section shows
  int32_t sectionTop = WorldTop;
  bool wholeRun = false;  ///< fixed for a whole run; the legends say so
};

/// The plane and the scales a run's pictures are drawn to. A saved run keeps
/// them, so the run that goes on from it draws alike.
struct PictureLayout {
  SectionPlane section;
  PictureScales scales;
};

/// What rain can add to a world over a run.
struct RainReach {
  int32_t height = 0;     ///< the y the drops appear at
  int64_t totalMass = 0;  ///< every drop of the run together
};

/// Scales that fit this one world as it is.
PictureScales MeasureScales(const WorldView& _view, const SectionPlane& _section);

/// Scales for every picture of a run that starts from _start. The deep end of the
/// water ramp is the deepest a column can get: from the lowest ground up to the
/// highest water, ground water or rain, and no more than all the run's water
/// (free water and rain; ground water is a spring without end). The section
/// spans the plane's ground up to the highest water anywhere or the rain.
PictureScales RunScales(const WorldView& _start, const SectionPlane& _section, const std::optional<RainReach>& _rain);

/// Scales wide enough for pictures drawn to either.
PictureScales Covering(const PictureScales& _a, const PictureScales& _b);

}  // namespace voxelwater::simulator
