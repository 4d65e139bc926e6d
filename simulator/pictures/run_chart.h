// The chart of a run: water mass, active voxels and flows per step, in three
// panels that share the step axis, with a legend.
#pragma once

#include <filesystem>
#include <span>

#include "simulator/pictures/world_pictures.h"
#include "simulator/run_history.h"

namespace voxelwater::simulator {

void DrawRunChart(std::span<const StepRecord> _records, const PictureCaption& _caption,
                  const std::filesystem::path& _path);

}  // namespace voxelwater::simulator
