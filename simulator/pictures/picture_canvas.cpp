/*
 * Draws pictures in memory with cairo and saves them as PNG, and works out how many pixels a
 * world's columns get. Shapes and text go through the cairo context, while PaintPixels writes
 * straight into the surface's memory; both share one surface, so direct access is bracketed by
 * flush and mark-dirty calls. Titles and legends are built from the basic rectangle and text
 * calls.
 */
#include "simulator/pictures/picture_canvas.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "simulator/atomic_file.h"
#include "simulator/user_error.h"

namespace voxelwater::simulator {

namespace {
constexpr const char* FontFamily = "DejaVu Sans";
}  // namespace

// The scale follows the longer of this axis and _longest, so axes given the same limits can share
// one scale. Columns get 2 to 16 whole pixels when two each would fit, then one, then a fraction.
// At least one column is assumed, which keeps the divisions valid.
ColumnAxis::ColumnAxis(int32_t _columns, int32_t _smallSide, int32_t _longest) : columns(std::max(1, _columns)) {
  int32_t longest = std::max(columns, _longest);
  if (2 * longest <= MaxPlotSide)
    pixelsPerColumn = std::clamp(_smallSide / longest, 2, 16);
  else if (longest <= MaxPlotSide)
    pixelsPerColumn = 1;
  else
    pixelsPerColumn = static_cast<double>(MaxPlotSide) / longest;
  // Below one pixel per column, several columns share a cell: 10 columns at 0.25 need 2.5, so 3
  // cells.
  cells = pixelsPerColumn >= 1 ? columns : static_cast<int32_t>(std::ceil(columns * pixelsPerColumn));
}

int32_t ColumnAxis::ColumnOf(int32_t _cell) const {
  if (pixelsPerColumn >= 1) return _cell;
  // Takes the column under the cell's middle. At 0.25, cells 0 and 1 give columns 2 and 6; cell 2
  // would give 10, past the end of 10 columns, and is held at 9.
  return std::min(columns - 1, static_cast<int32_t>((_cell + 0.5) / pixelsPerColumn));
}

Canvas::Canvas(int _width, int _height)
    : surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, _width, _height), cairo_surface_destroy),
      context(cairo_create(surface.get()), cairo_destroy) {
  // On failure cairo returns a surface in an error state rather than null, so the status has to be
  // asked for.
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
    throw UserError("cannot make a picture of " + std::to_string(_width) + " x " + std::to_string(_height) +
                    " pixels: " + cairo_status_to_string(cairo_surface_status(surface.get())));
  FillRect(0, 0, _width, _height, palette::Background);
}

std::span<const uint32_t> Canvas::Pixels() const {
  cairo_surface_flush(surface.get());
  // Rows of RGB24 are 4-byte pixels with no padding between them.
  const auto* data = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(surface.get()));
  // The span views the surface's own memory: it is valid only while the canvas lives, and later
  // drawing changes what it shows.
  return {data, static_cast<size_t>(Width()) * static_cast<size_t>(Height())};
}

void Canvas::SetColor(Color _color, double _alpha) const {
  cairo_set_source_rgba(Context(), _color.red, _color.green, _color.blue, _alpha);
}

void Canvas::FillRect(double _x, double _y, double _width, double _height, Color _color, double _alpha) const {
  SetColor(_color, _alpha);
  cairo_rectangle(Context(), _x, _y, _width, _height);
  cairo_fill(Context());
}

void Canvas::PaintPixels(int _x, int _y, int _width, int _height, Color _color) const {
  auto channel = [](double _value) { return static_cast<uint32_t>(std::lround(std::clamp(_value, 0.0, 1.0) * 255)); };
  uint32_t pixel = channel(_color.red) << 16 | channel(_color.green) << 8 | channel(_color.blue);
  cairo_surface_flush(surface.get());
  auto* data = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(surface.get()));
  // Clips to the canvas. A rectangle wholly to the left, say _x -20 and width 10, gives left 0 and
  // right -10; the max below then makes the range empty.
  int left = std::max(0, _x), right = std::min(Width(), _x + _width);
  for (int y = std::max(0, _y); y < std::min(Height(), _y + _height); ++y)
    std::fill(data + static_cast<size_t>(y) * static_cast<size_t>(Width()) + left,
              data + static_cast<size_t>(y) * static_cast<size_t>(Width()) + std::max(left, right), pixel);
  // Cairo must be told that pixels changed behind its back, or later drawing could use stale
  // contents.
  cairo_surface_mark_dirty(surface.get());
}

void Canvas::Line(double _x0, double _y0, double _x1, double _y1, Color _color, double _width) const {
  SetColor(_color);
  cairo_set_line_width(Context(), _width);
  cairo_move_to(Context(), _x0, _y0);
  cairo_line_to(Context(), _x1, _y1);
  cairo_stroke(Context());
}

double Canvas::Text(double _x, double _y, const std::string& _text, double _size, Align _align, Color _color,
                    bool _bold) const {
  cairo_t* cr = Context();
  cairo_select_font_face(cr, FontFamily, CAIRO_FONT_SLANT_NORMAL,
                         _bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, _size);
  cairo_text_extents_t extents;
  cairo_text_extents(cr, _text.c_str(), &extents);
  // Alignment uses the advance width: text 40 wide at _x 100 starts at 100, 80 or 60 for left,
  // centre or right. _y is the baseline.
  double shift = _align == Align::Left ? 0.0 : _align == Align::Center ? extents.x_advance / 2 : extents.x_advance;
  SetColor(_color);
  cairo_move_to(cr, _x - shift, _y);
  cairo_show_text(cr, _text.c_str());
  return extents.x_advance;
}

void Canvas::Title(const std::string& _title, const std::string& _subtitle) const {
  double width = Text(16, 26, _title, 17, Align::Left, palette::Ink, true);
  Text(16 + width + 12, 26, _subtitle, 13, Align::Left, palette::Faint);
}

double Canvas::LegendSwatch(double _x, double _y, Color _color, const std::string& _label) const {
  FillRect(_x, _y, 14, 14, _color);
  SetColor(palette::Faint);
  cairo_set_line_width(Context(), 1);
  // A stroke is centred on its path, so the half-pixel offset puts the 1-wide border exactly on
  // the swatch's outer pixels.
  cairo_rectangle(Context(), _x + 0.5, _y + 0.5, 13, 13);
  cairo_stroke(Context());
  Text(_x + 22, _y + 11.5, _label, 12);
  // The y for the next swatch, so that calls can be chained down a legend.
  return _y + 22;
}

void Canvas::LegendRamp(double _x, double _y, double _height, std::span<const RampStop> _ramp, const std::string& _low,
                        const std::string& _high) const {
  // Row 0 is the ramp's top end, matching _high: with _height 100 the rows run from 1.0 down to
  // 0.01.
  for (int row = 0; row < static_cast<int>(_height); ++row)
    FillRect(_x, _y + row, 14, 1, RampColor(_ramp, 1.0 - row / _height));
  Text(_x + 22, _y + 10, _high, 12);
  Text(_x + 22, _y + _height, _low, 12);
}

void Canvas::Save(const std::filesystem::path& _path) const {
  cairo_surface_flush(surface.get());
  WriteAtomically(_path, [this, &_path](const std::filesystem::path& _temporary) {
    cairo_status_t status = cairo_surface_write_to_png(surface.get(), _temporary.c_str());
    if (status != CAIRO_STATUS_SUCCESS)
      throw UserError("cannot write picture " + _path.string() + ": " + cairo_status_to_string(status));
  });
}

// Cairo's font caches hold fontconfig objects, so they go first. No canvas may be in use when this
// is called.
void ReleaseFontCaches() {
  cairo_debug_reset_static_data();
  FcFini();
}

}  // namespace voxelwater::simulator
