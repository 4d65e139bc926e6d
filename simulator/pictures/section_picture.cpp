// The cross-section: the voxels of one vertical plane, solids as rock, water
// filling each voxel from the bottom as far as its mass goes, over-full voxels
// in their own colour, closed faces as dark edges.
#include <algorithm>
#include <cmath>
#include <vector>

#include "simulator/pictures/picture_canvas.h"
#include "simulator/pictures/world_pictures.h"
#include "water/voxel_index.h"
#include "water/water_voxel_state.h"

namespace voxelwater::simulator {

namespace {

constexpr double LegendWidth = 210;
/// A small world's section is drawn about this wide, and the y range this tall.
constexpr int32_t SmallPlotWidth = 1100;
constexpr int32_t SmallPlotHeight = 560;
/// Room for the longest legend, so every picture of a run has one size.
constexpr double MinPictureHeight = 370;

// The constructor copies the columns it will draw, so Draw needs the view no more. Draw paints
// from back to front and ends with the legend, which lists closed faces only if DrawVoxels met
// one.
class CrossSection {
 public:
  CrossSection(const WorldView& _view, const SectionPlane& _section, const PictureScales& _scales)
      : section(_section),
        scales(_scales),
        axis(Length(_view.Bounds(), _section), SmallPlotWidth),
        bottom(_scales.sectionBottom),
        top(_scales.sectionTop) {
    ColumnRect bounds = _view.Bounds();
    first = section.along == Axis::X ? bounds.minX : bounds.minZ;
    length = Length(bounds, section);
    columns.resize(static_cast<size_t>(axis.Cells()));
    present.resize(static_cast<size_t>(axis.Cells()));
    for (int32_t i = 0; i < axis.Cells(); ++i) {
      int32_t along = first + axis.ColumnOf(i);
      int32_t x = section.along == Axis::X ? along : section.at;
      int32_t z = section.along == Axis::X ? section.at : along;
      // Where this is false, the samples of the cell mean nothing, and DrawVoxels and Shows pass
      // over them.
      present[static_cast<size_t>(i)] = _view.ReadColumn(x, z, columns[static_cast<size_t>(i)]);
    }
    cellWidth = axis.CellPixels();
    // Rows share about 560 pixels but are at least 2 pixels high and no taller than a cell is
    // wide, unless that is under 2. With y from 60 to 99 and cells 8 pixels wide, 560 / 40 gives
    // 14, cut to 8; with y from 0 to 127, 560 / 128 gives 4. The inner max keeps the upper limit
    // from falling below the lower one, which std::clamp does not allow.
    cellHeight = std::clamp(SmallPlotHeight / (top - bottom + 1), 2, std::max(2, static_cast<int32_t>(cellWidth)));
  }

  Canvas Draw(const PictureCaption& _caption) {
    double plotHeight = (top - bottom + 1) * cellHeight;
    // A low plot still gets room for the legend: 40 rows of 4 pixels need 48 + 160 + 44 = 252, so
    // the height becomes 370.
    Canvas canvas(static_cast<int>(PlotLeft + axis.Length() + 24 + LegendWidth),
                  static_cast<int>(std::max(PlotTop + plotHeight + 44, MinPictureHeight)));
    std::string plane = section.along == Axis::X ? "z = " : "x = ";
    canvas.Title(_caption.scenario, _caption.moment + " \u00b7 cross-section at " + plane + std::to_string(section.at) +
                                        " \u00b7 y " + std::to_string(bottom) + " to " + std::to_string(top));
    DrawVoxels(canvas);
    if (ChunkBordersShown()) DrawChunkBorders(canvas);
    DrawAxes(canvas);
    DrawLegend(canvas, PlotLeft + axis.Length() + 24);
    return canvas;
  }

 private:
  static constexpr double PlotLeft = 56;
  static constexpr double PlotTop = 48;

  // Both bounds are inclusive: 0 to 15 is 16 columns.
  static int32_t Length(const ColumnRect& _bounds, const SectionPlane& _section) {
    return _section.along == Axis::X ? _bounds.maxX - _bounds.minX + 1 : _bounds.maxZ - _bounds.minZ + 1;
  }
  const VoxelSample& Voxel(int32_t _i, int32_t _y) const {
    return columns[static_cast<size_t>(_i)][static_cast<size_t>(_y)];
  }
  double CellX(int32_t _i) const { return PlotLeft + axis.CellStart(_i); }
  double EdgeX(double _column) const { return PlotLeft + axis.ColumnEdge(_column); }
  // Canvas y grows downward, so the highest voxel row starts at PlotTop; the result is the upper
  // edge of the row.
  double CellY(int32_t _y) const { return PlotTop + (top - _y) * cellHeight; }
  bool ChunkBordersShown() const { return 16 * axis.PixelsPerColumn() >= MinChunkBorderPixels; }

  void DrawVoxels(const Canvas& _canvas) {
    for (int32_t i = 0; i < axis.Cells(); ++i)
      for (int32_t y = bottom; y <= top; ++y) {
        double x0 = CellX(i), y0 = CellY(y);
        if (!present[static_cast<size_t>(i)]) {
          _canvas.FillRect(x0, y0, cellWidth, cellHeight, palette::NoChunk);
          continue;
        }
        const VoxelSample& voxel = Voxel(i, y);
        DrawVoxel(_canvas, voxel, x0, y0);
        // Faces of a solid voxel are not drawn, nor do they bring up the legend's entry.
        if (!IsSolid(voxel.state)) DrawClosedFaces(_canvas, voxel.state, x0, y0);
      }
  }

  void DrawVoxel(const Canvas& _canvas, const VoxelSample& _voxel, double _x, double _y) {
    if (IsSolid(_voxel.state)) {
      _canvas.FillRect(_x, _y, cellWidth, cellHeight, palette::Rock);
      return;
    }
    _canvas.FillRect(_x, _y, cellWidth, cellHeight, _voxel.groundWater ? palette::GroundWater : palette::Air);
    // Below MinMass the rules treat a voxel as dry; drawn, it is only noise.
    if (_voxel.groundWater || _voxel.mass < MinMass) return;
    // Exactly FullMass is still drawn as ordinary water, with a fill of 1.
    if (_voxel.mass > FullMass) {
      _canvas.FillRect(_x, _y, cellWidth, cellHeight, palette::OverFull);
      return;
    }
    double fill = static_cast<double>(_voxel.mass) / FullMass;
    // Water too thin to see gets one pixel: in a cell 8 pixels high, half a full mass fills 4
    // pixels, and a twentieth, 0.4, is raised to 1.
    double filled = std::max(1.0, fill * cellHeight);
    _canvas.FillRect(_x, _y + cellHeight - filled, cellWidth, filled, RampColor(WaterRamp, fill));
  }

  // Only the four faces seen edge-on in this plane are drawn. On a plane along x, a face blocked
  // toward z lies parallel to the picture and leaves no mark.
  void DrawClosedFaces(const Canvas& _canvas, WaterVoxelState _state, double _x, double _y) {
    WaterVoxelState before = section.along == Axis::X ? BlockedXNeg : BlockedZNeg;
    WaterVoxelState after = section.along == Axis::X ? BlockedXPos : BlockedZPos;
    double line = std::max(1.0, cellWidth / 5.0);
    bool any = (_state & (before | after | BlockedUp | BlockedDown)) != 0;
    // Noted before the early return and not cleared here, so one face anywhere is enough for the
    // legend.
    anyClosedFaces |= any;
    if (!any) return;
    if (_state & before) _canvas.Line(_x, _y, _x, _y + cellHeight, palette::ClosedFace, line);
    if (_state & after) _canvas.Line(_x + cellWidth, _y, _x + cellWidth, _y + cellHeight, palette::ClosedFace, line);
    if (_state & BlockedUp) _canvas.Line(_x, _y, _x + cellWidth, _y, palette::ClosedFace, line);
    if (_state & BlockedDown)
      _canvas.Line(_x, _y + cellHeight, _x + cellWidth, _y + cellHeight, palette::ClosedFace, line);
  }

  void DrawChunkBorders(const Canvas& _canvas) {
    cairo_t* cr = _canvas.Context();
    // Saved and restored so the dashes and line width do not carry over to what is drawn next.
    cairo_save(cr);
    const double dash[] = {4, 4};
    cairo_set_dash(cr, dash, 2, 0);
    _canvas.SetColor(palette::Faint, 0.6);
    cairo_set_line_width(cr, 1);
    // Counted from the plane's first column, far edge included: 48 columns give lines at 0, 16, 32
    // and 48. The added 0.5 centres a one-pixel line on a pixel when the edge is a whole number.
    for (int32_t i = 0; i <= length; i += 16) {
      cairo_move_to(cr, EdgeX(i) + 0.5, PlotTop);
      cairo_line_to(cr, EdgeX(i) + 0.5, CellY(bottom) + cellHeight);
    }
    cairo_stroke(cr);
    cairo_restore(cr);
  }

  void DrawAxes(const Canvas& _canvas) {
    std::string name = section.along == Axis::X ? "x" : "z";
    // Labels every few chunks, at least 64 pixels apart.
    int32_t step = 16 * std::max(1, static_cast<int32_t>(std::ceil(4 / axis.PixelsPerColumn() - 1e-9)));
    double base = CellY(bottom) + cellHeight;
    // Labels stand at world coordinates divisible by step, not at every border. At 2 pixels a
    // column, step is 16 * 2 = 32 columns, or 64 pixels; at 8 pixels it stays 16 columns, or 128
    // pixels.
    for (int32_t i = 0; i <= length; i += 16)
      if ((first + i) % step == 0)
        _canvas.Text(EdgeX(i), base + 16, std::to_string(first + i), 11, Canvas::Align::Center, palette::Faint);
    _canvas.Text(EdgeX(length), base + 32, name + " \u2192", 12, Canvas::Align::Right, palette::Faint);
    // Keeps labels at least 32 pixels apart: 8 * 4, 4 * 8, and 2 * 16 at the smallest cell height.
    int32_t yStep = cellHeight >= 8 ? 4 : cellHeight >= 4 ? 8 : 16;
    for (int32_t y = bottom; y <= top; ++y)
      if (y % yStep == 0)
        _canvas.Text(PlotLeft - 6, CellY(y) + cellHeight / 2.0 + 4, std::to_string(y), 11, Canvas::Align::Right,
                     palette::Faint);
    _canvas.Text(PlotLeft - 6, PlotTop - 8, "y \u2191", 12, Canvas::Align::Right, palette::Faint);
  }

  // The variable y is where the next entry starts; an optional entry moves it on only when shown,
  // so no gaps are left.
  void DrawLegend(const Canvas& _canvas, double _x) {
    double y = PlotTop;
    _canvas.Text(_x, y + 10, "water in a voxel", 12, Canvas::Align::Left, palette::Ink, true);
    _canvas.LegendRamp(_x, y + 20, 80, WaterRamp, "a little (fills the cell partly)", "full (19500)");
    y += 118;
    y = _canvas.LegendSwatch(_x, y, palette::OverFull, "over-full (pressed up)");
    y = _canvas.LegendSwatch(_x, y, palette::Rock, "solid");
    y = _canvas.LegendSwatch(_x, y, palette::Air, "open, dry");
    if (Shows([](const VoxelSample& _voxel) { return _voxel.groundWater; }))
      y = _canvas.LegendSwatch(_x, y, palette::GroundWater, "ground-water layer");
    if (std::find(present.begin(), present.end(), false) != present.end())
      y = _canvas.LegendSwatch(_x, y, palette::NoChunk, "no chunk");
    if (anyClosedFaces) {
      _canvas.Line(_x, y + 7, _x + 14, y + 7, palette::ClosedFace, 3);
      _canvas.Text(_x + 22, y + 11.5, "closed face", 12);
      y += 22;
    }
    if (ChunkBordersShown()) {
      _canvas.Text(_x, y + 11.5, "dashed: chunk borders", 12, Canvas::Align::Left, palette::Faint);
      y += 22;
    }
    if (scales.wholeRun)
      _canvas.Text(_x, y + 11.5, "heights fixed for the whole run", 12, Canvas::Align::Left, palette::Faint);
  }

  /// Whether any voxel drawn passes _test.
  template <typename Test>
  bool Shows(Test _test) const {
    // A missing column ends its inner loop at once, before its samples are looked at.
    for (int32_t i = 0; i < axis.Cells(); ++i)
      for (int32_t y = bottom; present[static_cast<size_t>(i)] && y <= top; ++y)
        if (_test(Voxel(i, y))) return true;
    return false;
  }

  SectionPlane section;
  PictureScales scales;
  ColumnAxis axis;
  int32_t first = 0;
  int32_t length = 0;  ///< columns along the plane
  std::vector<ColumnSamples> columns;  ///< one a cell
  std::vector<bool> present;
  int32_t bottom = 0;
  int32_t top = WorldTop;
  double cellWidth = 2;
  int32_t cellHeight = 2;
  bool anyClosedFaces = false;
};

}  // namespace

// Others can hold this through a shared_ptr without seeing its members, because make_shared,
// called here, knows the whole type.
struct CrossSectionReading {
  CrossSection section;
};

Canvas DrawCrossSection(const WorldView& _view, const PictureCaption& _caption, const SectionPlane& _section,
                        const PictureScales& _scales) {
  return CrossSection(_view, _section, _scales).Draw(_caption);
}

std::shared_ptr<CrossSectionReading> ReadCrossSection(const WorldView& _view, const SectionPlane& _section,
                                                      const PictureScales& _scales) {
  return std::make_shared<CrossSectionReading>(CrossSectionReading{CrossSection(_view, _section, _scales)});
}

// The reading is not const because Draw updates anyClosedFaces in it.
Canvas DrawCrossSection(CrossSectionReading& _reading, const PictureCaption& _caption) {
  return _reading.section.Draw(_caption);
}

}  // namespace voxelwater::simulator
