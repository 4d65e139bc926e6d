// The two pictures of a world: a top-down view (ground shaded by height, water
// by depth) and a vertical cross-section (solids, water by mass, over-full
// voxels marked). Each has a title and a legend, and is drawn to the scales
// it is given, so a run's pictures all share one set.
#pragma once

#include <memory>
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

/// What a picture reads of a world, kept to draw from later: a run reads a frame
/// while its world waits, then steps on while another thread draws it. Drawing
/// from a reading gives the very pixels drawing from the view would.
struct TopViewReading;
struct CrossSectionReading;
/// Reads the view's columns on _threads threads at once (the view must allow it).
std::shared_ptr<const TopViewReading> ReadTopView(const WorldView& _view, const PictureScales& _scales, int _threads);
std::shared_ptr<CrossSectionReading> ReadCrossSection(const WorldView& _view, const SectionPlane& _section,
                                                      const PictureScales& _scales);
Canvas DrawTopView(const TopViewReading& _reading, const PictureCaption& _caption, const SectionPlane& _section);
/// Draws a reading once: it notes what it drew for the legend.
Canvas DrawCrossSection(CrossSectionReading& _reading, const PictureCaption& _caption);

}  // namespace voxelwater::simulator
