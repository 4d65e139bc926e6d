// The two pictures of a world: a top-down view (ground shaded by height, water
// by depth) and a vertical cross-section (solids, water by mass, over-full
// voxels marked). Each has a title and a legend, and is drawn to the scales
// it is given, so a run's pictures all share one set.
#pragma once

#include <string>

#include "simulator/pictures/picture_canvas.h"
#include "simulator/pictures/picture_scales.h"
#include "simulator/pictures/world_view.h"
#include "simulator/scenario.h"

namespace voxelwater::simulator {

struct PictureCaption {
  std::string scenario;
  std::string moment;  ///< "start", "step 120", ...
};

/// The plane through the middle of the view, along x.
SectionPlane MiddleSection(const WorldView& _view);

/// Where the top view of a world puts its columns.
struct MapPlacement {
  double left, top;        ///< the pixel of the corner of the view's first column
  double pixelsPerColumn;  ///< below 1 where a pixel shows one column of several
};
MapPlacement TopViewPlacement(const WorldView& _view);

/// _section is drawn on the map as the line the cross-section follows.
Canvas DrawTopView(const WorldView& _view, const PictureCaption& _caption, const SectionPlane& _section,
                   const PictureScales& _scales);
Canvas DrawCrossSection(const WorldView& _view, const PictureCaption& _caption, const SectionPlane& _section,
                        const PictureScales& _scales);

}  // namespace voxelwater::simulator
