// RunPictures: the pictures of one run, every one drawn to the scales fixed
// when the run starts, so its frames can be compared and played one after
// another: numbered frames every so many steps, animations of the top view and
// the section, and the pictures of the end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "simulator/output_folder.h"
#include "simulator/pictures/animation.h"
#include "simulator/pictures/picture_scales.h"
#include "simulator/scenario.h"
#include "world/world.h"

namespace voxelwater::simulator {

/// An animation shows this many frames a second.
inline constexpr int AnimationFramesPerSecond = 10;

/// Which steps a run draws.
struct FrameSteps {
  int64_t every = 0;                    ///< numbered PNG frames every this many steps; 0: none
  std::optional<int64_t> animateEvery;  ///< an animation frame every this many steps; unset: no animation
};

class RunPictures {
 public:
  /// Fixes the section and the scales from the world the run starts with and
  /// from what _rain can add over the run. _out must outlive the pictures.
  RunPictures(const OutputFolder& _out, const Scenario& _scenario, const world::World& _start,
              const std::optional<RainReach>& _rain, FrameSteps _steps);

  /// Draws _world as it is after _step, if _step is one the run draws.
  void AtStep(const world::World& _world, int64_t _step, const std::string& _moment);
  /// Draws the end: top.png and section.png, and the animations with the end as
  /// their last frame. Returns the files written.
  std::vector<std::filesystem::path> Finish(const world::World& _world, int64_t _step, const std::string& _moment);

  const PictureScales& Scales() const { return scales; }

 private:
  struct Frame;
  Frame Draw(const world::World& _world, const std::string& _moment) const;

  const OutputFolder& out;
  std::string title;
  SectionPlane section;
  PictureScales scales;
  FrameSteps steps;
  std::optional<Animation> topAnimation;
  std::optional<Animation> sectionAnimation;
  std::optional<int64_t> lastAnimated;  ///< the step of the animations' last frame
};

}  // namespace voxelwater::simulator
