// The top-down view: one cell per world column (or per pixel, on a world too
// wide for that), the ground coloured by its height and lit from the
// north-west, water laid over it by depth.
#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

#include "simulator/pictures/picture_canvas.h"
#include "simulator/pictures/world_pictures.h"
#include "water/voxel_index.h"
#include "water/water_voxel_state.h"

namespace voxelwater::simulator {

namespace {

constexpr double LegendWidth = 210;
constexpr double MapLeft = 56;
constexpr double MapTop = 48;
/// Maps of small worlds are drawn about this many pixels a side.
constexpr int32_t SmallMapSide = 800;
/// Room for the longest legend, so every picture of a run has one size.
constexpr double MinPictureHeight = 480;
/// Closed faces are drawn as lines inside a column only when it is this wide.
constexpr double MinWallPixels = 2;
/// The longest the scale bar may be.
constexpr double MaxScaleBarPixels = 180;

struct ColumnSummary {
  bool present = false;
  int32_t ground = 0;     ///< one above the highest solid voxel; 0 for none
  int64_t waterMass = 0;  ///< outside the ground-water layer
  bool groundWater = false;
  WaterVoxelState floorFaces = 0;  ///< closed faces of the open voxel resting on the ground
};

ColumnSummary Summarize(const ColumnSamples& _column) {
  ColumnSummary summary{.present = true};
  for (int32_t y = WorldTop; y >= 0; --y) {
    const VoxelSample& voxel = _column[static_cast<size_t>(y)];
    if (summary.ground == 0 && IsSolid(voxel.state)) summary.ground = y + 1;
    summary.groundWater |= voxel.groundWater;
    if (voxel.groundWater || IsSolid(voxel.state)) continue;
    summary.waterMass += voxel.mass;
  }
  if (summary.ground <= WorldTop) summary.floorFaces = _column[static_cast<size_t>(summary.ground)].state;
  return summary;
}

/// _color lit (_light > 0) toward white or shaded (_light < 0) toward black.
Color Lit(Color _color, double _light) {
  return _light >= 0 ? Mix(_color, {1, 1, 1}, _light) : Mix(_color, {0, 0, 0}, -_light);
}

/// "8 voxels = ½ chunk", "64 voxels = 4 chunks".
std::string ScaleText(int32_t _voxels) {
  std::string text = std::to_string(_voxels) + (_voxels == 1 ? " voxel" : " voxels");
  if (_voxels == 4) return text + " = \u00bc chunk";
  if (_voxels == 8) return text + " = \u00bd chunk";
  if (_voxels >= 16) return text + " = " + std::to_string(_voxels / 16) + (_voxels == 16 ? " chunk" : " chunks");
  return text;
}

ColumnAxis MapAxis(const ColumnRect& _bounds, Axis _axis) {
  int32_t width = _bounds.maxX - _bounds.minX + 1, depth = _bounds.maxZ - _bounds.minZ + 1;
  return ColumnAxis(_axis == Axis::X ? width : depth, SmallMapSide, std::max(width, depth));
}

class TopView {
 public:
  /// Reads the cells' columns, rows dealt out to _threads threads.
  TopView(const WorldView& _view, const PictureScales& _scales, int _threads)
      : bounds(_view.Bounds()), scales(_scales), xAxis(MapAxis(bounds, Axis::X)), zAxis(MapAxis(bounds, Axis::Z)) {
    width = bounds.maxX - bounds.minX + 1;
    depth = bounds.maxZ - bounds.minZ + 1;
    cells.resize(static_cast<size_t>(xAxis.Cells()) * static_cast<size_t>(zAxis.Cells()));
    int32_t threads = std::clamp(_threads, 1, zAxis.Cells());
    auto readRows = [&](int32_t _first) {
      ColumnSamples samples;
      for (int32_t j = _first; j < zAxis.Cells(); j += threads)
        for (int32_t i = 0; i < xAxis.Cells(); ++i)
          if (_view.ReadColumn(bounds.minX + xAxis.ColumnOf(i), bounds.minZ + zAxis.ColumnOf(j), samples))
            Cell(i, j) = Summarize(samples);
    };
    std::vector<std::thread> helpers;
    for (int32_t first = 1; first < threads; ++first) helpers.emplace_back(readRows, first);
    readRows(0);
    for (std::thread& helper : helpers) helper.join();
    for (const ColumnSummary& cell : cells) {
      anyMissing |= !cell.present;
      anyGroundWater |= cell.present && cell.groundWater;
      anyWalls |= cell.present && !IsSolid(cell.floorFaces) &&
                  (cell.floorFaces & (BlockedXNeg | BlockedXPos | BlockedZNeg | BlockedZPos)) != 0;
    }
    anyWalls &= xAxis.PixelsPerColumn() >= MinWallPixels;
  }

  Canvas Draw(const PictureCaption& _caption, const SectionPlane& _section) const {
    Canvas canvas(static_cast<int>(MapLeft + xAxis.Length() + 24 + LegendWidth),
                  static_cast<int>(std::max(MapTop + zAxis.Length() + 44, MinPictureHeight)));
    canvas.Title(_caption.scenario, _caption.moment + " \u00b7 top view \u00b7 " + std::to_string(width) + " x " +
                                        std::to_string(depth) + " columns");
    DrawColumns(canvas);
    if (ChunkBordersShown()) DrawChunkBorders(canvas);
    if (anyWalls) DrawWalls(canvas);
    DrawSectionLine(canvas, _section);
    DrawAxes(canvas);
    DrawLegend(canvas, MapLeft + xAxis.Length() + 24);
    return canvas;
  }

 private:
  const ColumnSummary& Cell(int32_t _i, int32_t _j) const {
    return cells[static_cast<size_t>(_j) * static_cast<size_t>(xAxis.Cells()) + static_cast<size_t>(_i)];
  }
  ColumnSummary& Cell(int32_t _i, int32_t _j) {
    return cells[static_cast<size_t>(_j) * static_cast<size_t>(xAxis.Cells()) + static_cast<size_t>(_i)];
  }
  double CellX(int32_t _i) const { return MapLeft + xAxis.CellStart(_i); }
  double CellY(int32_t _j) const { return MapTop + zAxis.CellStart(_j); }
  double EdgeX(double _column) const { return MapLeft + xAxis.ColumnEdge(_column); }
  double EdgeY(double _column) const { return MapTop + zAxis.ColumnEdge(_column); }
  bool ChunkBordersShown() const { return 16 * xAxis.PixelsPerColumn() >= MinChunkBorderPixels; }

  /// How far the ground of cell (_i, _j) stands above its neighbour _di, _dj
  /// away, in voxels, at most 3; 0 where the neighbour is higher or missing.
  int32_t DropTo(int32_t _i, int32_t _j, int32_t _di, int32_t _dj) const {
    int32_t i = _i + _di, j = _j + _dj;
    if (i < 0 || j < 0 || i >= xAxis.Cells() || j >= zAxis.Cells() || !Cell(i, j).present) return 0;
    return std::clamp(Cell(_i, _j).ground - Cell(i, j).ground, 0, 3);
  }

  Color GroundColor(int32_t _i, int32_t _j) const {
    const ColumnSummary& cell = Cell(_i, _j);
    double t = scales.highestGround > scales.lowestGround
                   ? static_cast<double>(cell.ground - scales.lowestGround) / (scales.highestGround - scales.lowestGround)
                   : FlatGround;
    // Light from the north-west. A step in the ground is drawn on the higher
    // column only, its lit side bright and its far side dark, so the edge of a
    // rock stays on the rock rather than spilling onto the ground beside it.
    int32_t lit = DropTo(_i, _j, -1, 0) + DropTo(_i, _j, 0, -1);
    int32_t shaded = DropTo(_i, _j, 1, 0) + DropTo(_i, _j, 0, 1);
    return Lit(RampColor(GroundRamp, t), 0.06 * (lit - shaded));
  }

  Color CellColor(int32_t _i, int32_t _j) const {
    const ColumnSummary& cell = Cell(_i, _j);
    if (!cell.present) return palette::NoChunk;
    Color color = GroundColor(_i, _j);
    if (cell.groundWater) color = Mix(color, palette::GroundWater, 0.65);
    double voxels = static_cast<double>(cell.waterMass) / FullMass;
    if (cell.waterMass >= MinMass)
      color = Mix(color, RampColor(WaterRamp, DepthOnRamp(voxels, scales.deepest)), WaterOpacity(voxels));
    return color;
  }

  void DrawColumns(const Canvas& _canvas) const {
    auto size = static_cast<int>(xAxis.CellPixels());
    for (int32_t j = 0; j < zAxis.Cells(); ++j)
      for (int32_t i = 0; i < xAxis.Cells(); ++i)
        _canvas.PaintPixels(static_cast<int>(CellX(i)), static_cast<int>(CellY(j)), size, size, CellColor(i, j));
  }

  void DrawWalls(const Canvas& _canvas) const {
    double size = xAxis.CellPixels();
    double line = std::max(1.0, size / 4.0);
    for (int32_t j = 0; j < zAxis.Cells(); ++j)
      for (int32_t i = 0; i < xAxis.Cells(); ++i) {
        WaterVoxelState faces = Cell(i, j).floorFaces;
        if (!Cell(i, j).present || IsSolid(faces)) continue;
        double left = CellX(i), top = CellY(j), right = left + size, bottom = top + size;
        if (faces & BlockedXNeg) _canvas.Line(left, top, left, bottom, palette::ClosedFace, line);
        if (faces & BlockedXPos) _canvas.Line(right, top, right, bottom, palette::ClosedFace, line);
        if (faces & BlockedZNeg) _canvas.Line(left, top, right, top, palette::ClosedFace, line);
        if (faces & BlockedZPos) _canvas.Line(left, bottom, right, bottom, palette::ClosedFace, line);
      }
  }

  void DrawChunkBorders(const Canvas& _canvas) const {
    cairo_t* cr = _canvas.Context();
    cairo_save(cr);
    // Mid grey shows on pale ground and on deep water alike.
    _canvas.SetColor({0.5, 0.5, 0.5}, 0.6);
    cairo_set_line_width(cr, 1);
    for (int32_t x = 0; x <= width; x += 16) {
      cairo_move_to(cr, EdgeX(x) + 0.5, MapTop);
      cairo_line_to(cr, EdgeX(x) + 0.5, EdgeY(depth));
    }
    for (int32_t z = 0; z <= depth; z += 16) {
      cairo_move_to(cr, MapLeft, EdgeY(z) + 0.5);
      cairo_line_to(cr, EdgeX(width), EdgeY(z) + 0.5);
    }
    cairo_stroke(cr);
    cairo_restore(cr);
  }

  void DrawSectionLine(const Canvas& _canvas, const SectionPlane& _section) const {
    cairo_t* cr = _canvas.Context();
    cairo_save(cr);
    const double dash[] = {6, 4};
    cairo_set_dash(cr, dash, 2, 0);
    _canvas.SetColor(palette::Marker);
    cairo_set_line_width(cr, 2);
    if (_section.along == Axis::X) {
      double y = EdgeY(_section.at - bounds.minZ + 0.5);
      cairo_move_to(cr, MapLeft, y);
      cairo_line_to(cr, EdgeX(width), y);
    } else {
      double x = EdgeX(_section.at - bounds.minX + 0.5);
      cairo_move_to(cr, x, MapTop);
      cairo_line_to(cr, x, EdgeY(depth));
    }
    cairo_stroke(cr);
    cairo_restore(cr);
  }

  void DrawAxes(const Canvas& _canvas) const {
    // Labels every few chunks, at least 64 pixels apart.
    int32_t step = 16 * std::max(1, static_cast<int32_t>(std::ceil(4 / xAxis.PixelsPerColumn() - 1e-9)));
    for (int32_t x = 0; x <= width; x += 16)
      if ((bounds.minX + x) % step == 0)
        _canvas.Text(EdgeX(x), EdgeY(depth) + 16, std::to_string(bounds.minX + x), 11, Canvas::Align::Center,
                     palette::Faint);
    for (int32_t z = 0; z <= depth; z += 16)
      if ((bounds.minZ + z) % step == 0)
        _canvas.Text(MapLeft - 6, EdgeY(z) + 4, std::to_string(bounds.minZ + z), 11, Canvas::Align::Right,
                     palette::Faint);
    _canvas.Text(EdgeX(width), EdgeY(depth) + 32, "x \u2192", 12, Canvas::Align::Right, palette::Faint);
    _canvas.Text(MapLeft - 6, MapTop - 8, "z \u2193", 12, Canvas::Align::Right, palette::Faint);
  }

  void DrawLegend(const Canvas& _canvas, double _x) const {
    double y = MapTop;
    _canvas.Text(_x, y + 10, "water depth (voxels)", 12, Canvas::Align::Left, palette::Ink, true);
    _canvas.LegendRamp(_x, y + 20, 80, WaterRamp, "film", NumberText(scales.deepest));
    // The ramp runs by the square root of the depth, so a mark in between tells how.
    double mark = RoundDepth(scales.deepest / 4);
    if (mark >= 1 && mark < scales.deepest)
      _canvas.Text(_x + 22, y + 20 + 80 * (1 - DepthOnRamp(mark, scales.deepest)) + 4, NumberText(mark), 12);
    y += 118;
    if (scales.highestGround > scales.lowestGround) {
      _canvas.Text(_x, y + 10, "ground height (y)", 12, Canvas::Align::Left, palette::Ink, true);
      _canvas.LegendRamp(_x, y + 20, 80, GroundRamp, std::to_string(scales.lowestGround),
                         std::to_string(scales.highestGround));
      y += 118;
    } else {
      y = _canvas.LegendSwatch(_x, y, RampColor(GroundRamp, FlatGround),
                               "ground, all at y = " + std::to_string(scales.lowestGround));
    }
    if (anyGroundWater) y = _canvas.LegendSwatch(_x, y, palette::GroundWater, "ground-water layer");
    if (anyWalls) y = _canvas.LegendSwatch(_x, y, palette::ClosedFace, "closed face at the floor");
    if (anyMissing) y = _canvas.LegendSwatch(_x, y, palette::NoChunk, "no chunk");
    _canvas.Line(_x, y + 7, _x + 14, y + 7, palette::Marker, 2);
    _canvas.Text(_x + 22, y + 11.5, "cross-section line", 12);
    y += 22;
    if (ChunkBordersShown()) {
      _canvas.Text(_x, y + 11.5, "grey grid: chunk borders", 12, Canvas::Align::Left, palette::Faint);
      y += 22;
    }
    y = DrawScaleBar(_canvas, _x, y + 8);
    if (scales.wholeRun)
      _canvas.Text(_x, y + 11.5, "scales fixed for the whole run", 12, Canvas::Align::Left, palette::Faint);
  }

  /// A bar a power of two voxels long, as long as fits; returns the y below it.
  double DrawScaleBar(const Canvas& _canvas, double _x, double _y) const {
    int32_t voxels = 1;
    while (2 * voxels * xAxis.PixelsPerColumn() <= MaxScaleBarPixels) voxels *= 2;
    double length = voxels * xAxis.PixelsPerColumn();
    _canvas.FillRect(_x, _y + 4, length, 4, palette::Ink);
    _canvas.Line(_x + 0.5, _y, _x + 0.5, _y + 12, palette::Ink, 1);
    _canvas.Line(_x + length - 0.5, _y, _x + length - 0.5, _y + 12, palette::Ink, 1);
    _canvas.Text(_x, _y + 28, ScaleText(voxels), 12);
    if (xAxis.PixelsPerColumn() < 1)
      _canvas.Text(_x, _y + 46, "a pixel shows 1 of " + NumberText(std::round(1 / xAxis.PixelsPerColumn())) +
                       " columns", 12, Canvas::Align::Left, palette::Faint);
    return _y + (xAxis.PixelsPerColumn() < 1 ? 56 : 38);
  }

  /// 1, 2 or 5 times a power of ten, the nearest below _depth.
  static double RoundDepth(double _depth) {
    double power = std::pow(10.0, std::floor(std::log10(std::max(_depth, 1.0))));
    for (double factor : {5.0, 2.0})
      if (_depth >= factor * power) return factor * power;
    return power;
  }

  static std::string NumberText(double _value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", _value);
    return text;
  }

  ColumnRect bounds;
  PictureScales scales;
  ColumnAxis xAxis;
  ColumnAxis zAxis;
  int32_t width = 0;
  int32_t depth = 0;
  std::vector<ColumnSummary> cells;
  bool anyGroundWater = false;
  bool anyMissing = false;
  bool anyWalls = false;
};

}  // namespace

SectionPlane MiddleSection(const WorldView& _view) {
  ColumnRect bounds = _view.Bounds();
  return {Axis::X, (bounds.minZ + bounds.maxZ) / 2};
}

MapPlacement TopViewPlacement(const WorldView& _view) {
  return {MapLeft, MapTop, MapAxis(_view.Bounds(), Axis::X).PixelsPerColumn()};
}

struct TopViewReading {
  TopView view;
};

Canvas DrawTopView(const WorldView& _view, const PictureCaption& _caption, const SectionPlane& _section,
                   const PictureScales& _scales) {
  return TopView(_view, _scales, 1).Draw(_caption, _section);
}

std::shared_ptr<const TopViewReading> ReadTopView(const WorldView& _view, const PictureScales& _scales, int _threads) {
  return std::make_shared<const TopViewReading>(TopViewReading{TopView(_view, _scales, _threads)});
}

Canvas DrawTopView(const TopViewReading& _reading, const PictureCaption& _caption, const SectionPlane& _section) {
  return _reading.view.Draw(_caption, _section);
}

}  // namespace voxelwater::simulator
