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
#include "world/world.h"

namespace voxelwater::simulator {

/// An animation shows this many frames a second.
inline constexpr int AnimationFramesPerSecond = 10;

/// Which steps a run draws.
struct FrameSteps {
  int64_t every = 0;                    ///< numbered PNG frames every this many steps; 0: none
  std::optional<int64_t> animateEvery;  ///< an animation frame every this many steps; unset: no animation
};

/// The layout of a run's pictures, fixed from the world it starts with: the
/// plane _section, or else the saved run's, or else the middle one; the scales
/// RunScales gives, widened to cover the saved run's so a resumed run draws as
/// the run it goes on from did.
PictureLayout RunLayout(const world::World& _start, const std::optional<SectionPlane>& _section,
                        const std::optional<RainReach>& _rain, const std::optional<PictureLayout>& _saved);

class RunPictures {
 public:
  /// _out must outlive the pictures; _title names the run on each.
  RunPictures(const OutputFolder& _out, std::string _title, const PictureLayout& _layout, FrameSteps _steps);

  /// Draws _world as it is after _step, if _step is one the run draws.
  void AtStep(const world::World& _world, int64_t _step, const std::string& _moment);
  /// Draws the end: top.png and section.png, and the animations with the end as
  /// their last frame. Returns the files written.
  std::vector<std::filesystem::path> Finish(const world::World& _world, int64_t _step, const std::string& _moment);

 private:
  struct Frame;
  Frame Draw(const world::World& _world, const std::string& _moment) const;

  const OutputFolder& out;
  std::string title;
  PictureLayout layout;
  FrameSteps steps;
  std::optional<Animation> topAnimation;
  std::optional<Animation> sectionAnimation;
  std::optional<int64_t> lastAnimated;  ///< the step of the animations' last frame
};

}  // namespace voxelwater::simulator
