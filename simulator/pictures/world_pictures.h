// The two pictures of a world: a top-down view (ground shaded by height, water
// by depth) and a vertical cross-section (solids, water by mass, over-full
// voxels marked). Each is written as a PNG with a title and a legend.
#pragma once

#include <filesystem>
#include <string>

#include "simulator/scenario.h"
#include "simulator/pictures/world_view.h"

namespace voxelwater::simulator {

struct PictureCaption {
  std::string scenario;
  std::string moment;  ///< "start", "step 120", ...
};

/// The plane through the middle of the view, along x.
SectionPlane MiddleSection(const WorldView& _view);

/// _section is drawn on the map as the line the cross-section follows.
void DrawTopView(const WorldView& _view, const PictureCaption& _caption, const SectionPlane& _section,
                 const std::filesystem::path& _path);
void DrawCrossSection(const WorldView& _view, const PictureCaption& _caption, const SectionPlane& _section,
                      const std::filesystem::path& _path);

}  // namespace voxelwater::simulator
