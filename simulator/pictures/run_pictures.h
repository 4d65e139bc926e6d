// RunPictures: the pictures of one run, every one drawn to the scales fixed
// when the run starts, so its frames can be compared and played one after another.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "simulator/output_folder.h"
#include "simulator/pictures/picture_scales.h"
#include "simulator/scenario.h"
#include "world/world.h"

namespace voxelwater::simulator {

class RunPictures {
 public:
  /// Fixes the section and the scales from the world the run starts with and
  /// from what _rain can add over the run.
  RunPictures(const OutputFolder& _out, const Scenario& _scenario, const world::World& _start,
              const std::optional<RainReach>& _rain);

  /// Writes top{_suffix}.png and section{_suffix}.png of _world as it is now; returns their paths.
  std::vector<std::filesystem::path> Draw(const world::World& _world, const std::string& _suffix,
                                          const std::string& _moment) const;

  const PictureScales& Scales() const { return scales; }

 private:
  const OutputFolder& out;  ///< the run's own, which outlives its pictures
  std::string title;
  SectionPlane section;
  PictureScales scales;
};

}  // namespace voxelwater::simulator
