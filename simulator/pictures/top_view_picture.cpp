// The top-down view: one cell per world column, the ground coloured by its
// height and lit from the north-west, water laid over it by depth.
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

class TopView {
 public:
  explicit TopView(const WorldView& _view) : bounds(_view.Bounds()) {
    width = bounds.maxX - bounds.minX + 1;
    depth = bounds.maxZ - bounds.minZ + 1;
    columns.resize(static_cast<size_t>(width * depth));
    ColumnSamples samples;
    for (int32_t z = 0; z < depth; ++z)
      for (int32_t x = 0; x < width; ++x)
        if (_view.ReadColumn(bounds.minX + x, bounds.minZ + z, samples)) Column(x, z) = Summarize(samples);
    cell = std::clamp(800 / std::max(width, depth), 1, 16);
  }

  void Draw(const PictureCaption& _caption, const SectionPlane& _section, const std::filesystem::path& _path) {
    MeasureRanges();
    double mapHeight = depth * cell;
    Canvas canvas(static_cast<int>(MapLeft + width * cell + 24 + LegendWidth),
                  static_cast<int>(std::max(MapTop + mapHeight + 44, 400.0)));
    canvas.Title(_caption.scenario, _caption.moment + " \u00b7 top view \u00b7 " + std::to_string(width) + " x " +
                                        std::to_string(depth) + " columns");
    DrawColumns(canvas);
    DrawChunkBorders(canvas);
    DrawWalls(canvas);
    DrawSectionLine(canvas, _section);
    DrawAxes(canvas);
    DrawLegend(canvas, MapLeft + width * cell + 24);
    canvas.Save(_path);
  }

 private:
  static constexpr double MapLeft = 56;
  static constexpr double MapTop = 48;

  ColumnSummary& Column(int32_t _x, int32_t _z) { return columns[static_cast<size_t>(_z * width + _x)]; }
  double CellX(int32_t _x) const { return MapLeft + _x * cell; }
  double CellY(int32_t _z) const { return MapTop + _z * cell; }

  void MeasureRanges() {
    lowest = WorldTop + 1;
    highest = 0;
    for (const ColumnSummary& column : columns) {
      anyMissing |= !column.present;
      if (!column.present) continue;
      lowest = std::min(lowest, column.ground);
      highest = std::max(highest, column.ground);
      deepest = std::max(deepest, static_cast<double>(column.waterMass) / FullMass);
      anyGroundWater |= column.groundWater;
      anyWalls |= (column.floorFaces & (BlockedXNeg | BlockedXPos | BlockedZNeg | BlockedZPos)) != 0 &&
                  !IsSolid(column.floorFaces);
    }
    deepest = std::max(1.0, std::ceil(deepest));
  }

  Color GroundColor(int32_t _x, int32_t _z) {
    const ColumnSummary& column = Column(_x, _z);
    double t = highest > lowest ? static_cast<double>(column.ground - lowest) / (highest - lowest) : FlatGround;
    Color color = RampColor(GroundRamp, t);
    // Light from the north-west: slopes facing it brighten, the others darken.
    int32_t west = _x > 0 && Column(_x - 1, _z).present ? Column(_x - 1, _z).ground : column.ground;
    int32_t north = _z > 0 && Column(_x, _z - 1).present ? Column(_x, _z - 1).ground : column.ground;
    double light = std::clamp(1.0 + 0.05 * ((column.ground - west) + (column.ground - north)), 0.75, 1.15);
    return {std::min(1.0, color.red * light), std::min(1.0, color.green * light), std::min(1.0, color.blue * light)};
  }

  void DrawColumns(const Canvas& _canvas) {
    for (int32_t z = 0; z < depth; ++z)
      for (int32_t x = 0; x < width; ++x) {
        const ColumnSummary& column = Column(x, z);
        if (!column.present) {
          _canvas.FillRect(CellX(x), CellY(z), cell, cell, palette::NoChunk);
          continue;
        }
        _canvas.FillRect(CellX(x), CellY(z), cell, cell, GroundColor(x, z));
        if (column.groundWater) _canvas.FillRect(CellX(x), CellY(z), cell, cell, palette::GroundWater, 0.65);
        double voxels = static_cast<double>(column.waterMass) / FullMass;
        if (column.waterMass >= MinMass)
          _canvas.FillRect(CellX(x), CellY(z), cell, cell, RampColor(WaterRamp, DepthOnRamp(voxels, deepest)),
                           WaterOpacity(voxels));
      }
  }

  void DrawWalls(const Canvas& _canvas) {
    for (int32_t z = 0; z < depth; ++z)
      for (int32_t x = 0; x < width; ++x) {
        WaterVoxelState faces = Column(x, z).floorFaces;
        if (!Column(x, z).present || IsSolid(faces)) continue;
        double left = CellX(x), top = CellY(z), right = left + cell, bottom = top + cell;
        double line = std::max(1.0, cell / 4.0);
        if (faces & BlockedXNeg) _canvas.Line(left, top, left, bottom, palette::ClosedFace, line);
        if (faces & BlockedXPos) _canvas.Line(right, top, right, bottom, palette::ClosedFace, line);
        if (faces & BlockedZNeg) _canvas.Line(left, top, right, top, palette::ClosedFace, line);
        if (faces & BlockedZPos) _canvas.Line(left, bottom, right, bottom, palette::ClosedFace, line);
      }
  }

  void DrawChunkBorders(const Canvas& _canvas) {
    cairo_save(_canvas.Context());
    // Mid grey shows on pale ground and on deep water alike.
    _canvas.SetColor({0.5, 0.5, 0.5}, 0.6);
    cairo_set_line_width(_canvas.Context(), 1);
    for (int32_t x = 0; x <= width; ++x)
      if ((bounds.minX + x) % 16 == 0) {
        cairo_move_to(_canvas.Context(), CellX(x) + 0.5, MapTop);
        cairo_line_to(_canvas.Context(), CellX(x) + 0.5, CellY(depth));
      }
    for (int32_t z = 0; z <= depth; ++z)
      if ((bounds.minZ + z) % 16 == 0) {
        cairo_move_to(_canvas.Context(), MapLeft, CellY(z) + 0.5);
        cairo_line_to(_canvas.Context(), CellX(width), CellY(z) + 0.5);
      }
    cairo_stroke(_canvas.Context());
    cairo_restore(_canvas.Context());
  }

  void DrawSectionLine(const Canvas& _canvas, const SectionPlane& _section) {
    cairo_t* cr = _canvas.Context();
    cairo_save(cr);
    const double dash[] = {6, 4};
    cairo_set_dash(cr, dash, 2, 0);
    _canvas.SetColor(palette::Marker);
    cairo_set_line_width(cr, 2);
    if (_section.along == Axis::X) {
      double y = CellY(_section.at - bounds.minZ) + cell / 2.0;
      cairo_move_to(cr, MapLeft, y);
      cairo_line_to(cr, CellX(width), y);
    } else {
      double x = CellX(_section.at - bounds.minX) + cell / 2.0;
      cairo_move_to(cr, x, MapTop);
      cairo_line_to(cr, x, CellY(depth));
    }
    cairo_stroke(cr);
    cairo_restore(cr);
  }

  void DrawAxes(const Canvas& _canvas) {
    int32_t step = 16 * std::max(1, 64 / (16 * cell));
    for (int32_t x = 0; x <= width; ++x)
      if ((bounds.minX + x) % step == 0)
        _canvas.Text(CellX(x), CellY(depth) + 16, std::to_string(bounds.minX + x), 11, Canvas::Align::Center,
                     palette::Faint);
    for (int32_t z = 0; z <= depth; ++z)
      if ((bounds.minZ + z) % step == 0)
        _canvas.Text(MapLeft - 6, CellY(z) + 4, std::to_string(bounds.minZ + z), 11, Canvas::Align::Right,
                     palette::Faint);
    _canvas.Text(CellX(width), CellY(depth) + 32, "x \u2192", 12, Canvas::Align::Right, palette::Faint);
    _canvas.Text(MapLeft - 6, MapTop - 8, "z \u2193", 12, Canvas::Align::Right, palette::Faint);
  }

  void DrawLegend(const Canvas& _canvas, double _x) {
    double y = MapTop;
    _canvas.Text(_x, y + 10, "water depth (voxels)", 12, Canvas::Align::Left, palette::Ink, true);
    _canvas.LegendRamp(_x, y + 20, 80, WaterRamp, "film", FormatNumber(deepest));
    y += 118;
    if (highest > lowest) {
      _canvas.Text(_x, y + 10, "ground height (y)", 12, Canvas::Align::Left, palette::Ink, true);
      _canvas.LegendRamp(_x, y + 20, 80, GroundRamp, std::to_string(lowest), std::to_string(highest));
      y += 118;
    } else {
      y = _canvas.LegendSwatch(_x, y, RampColor(GroundRamp, FlatGround),
                               "ground, all at y = " + std::to_string(lowest));
    }
    if (anyGroundWater) y = _canvas.LegendSwatch(_x, y, palette::GroundWater, "ground-water layer");
    if (anyWalls) y = _canvas.LegendSwatch(_x, y, palette::ClosedFace, "closed face at the floor");
    if (anyMissing) y = _canvas.LegendSwatch(_x, y, palette::NoChunk, "no chunk");
    _canvas.Line(_x, y + 7, _x + 14, y + 7, palette::Marker, 2);
    _canvas.Text(_x + 22, y + 11.5, "cross-section line", 12);
    y += 22;
    _canvas.Text(_x, y + 11.5, "grey grid: chunk borders", 12, Canvas::Align::Left, palette::Faint);
  }

  static std::string FormatNumber(double _value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", _value);
    return text;
  }

  ColumnRect bounds;
  int32_t width = 0;
  int32_t depth = 0;
  int32_t cell = 1;
  std::vector<ColumnSummary> columns;
  int32_t lowest = 0;
  int32_t highest = 0;
  double deepest = 0;
  bool anyGroundWater = false;
  bool anyMissing = false;
  bool anyWalls = false;
};

}  // namespace

SectionPlane MiddleSection(const WorldView& _view) {
  ColumnRect bounds = _view.Bounds();
  return {Axis::X, (bounds.minZ + bounds.maxZ) / 2};
}

void DrawTopView(const WorldView& _view, const PictureCaption& _caption, const SectionPlane& _section,
                 const std::filesystem::path& _path) {
  TopView(_view).Draw(_caption, _section, _path);
}

}  // namespace voxelwater::simulator
