// Canvas: a cairo picture with the drawing helpers every picture shares (text,
// legend entries, colour ramps) and a save that never leaves half a file.
#pragma once

#include <cairo.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "simulator/pictures/color_scales.h"

namespace voxelwater::simulator {

/// The most pixels a side of a world's map or cross-section takes, whatever the world.
inline constexpr int32_t MaxPlotSide = 2048;
/// Chunk borders closer together than this many pixels turn a picture into graph paper.
inline constexpr double MinChunkBorderPixels = 40;

/// How the world columns along one side of a picture meet its pixels: each
/// column a whole number of pixels, or, on a world too wide for one pixel a
/// column, one column sampled for each pixel.
class ColumnAxis {
 public:
  /// A small world's _columns fill about _smallSide pixels, at 16 pixels a column
  /// at most. A large one takes up to MaxPlotSide: 2 pixels a column while that
  /// fits, then 1, then less. _longest: the longer side, when two sides share the scale.
  ColumnAxis(int32_t _columns, int32_t _smallSide, int32_t _longest = 0);

  double PixelsPerColumn() const { return pixelsPerColumn; }
  /// The cells drawn along this side: one a column, or one a pixel when sampled.
  int32_t Cells() const { return cells; }
  /// The column, from 0, that a cell shows.
  int32_t ColumnOf(int32_t _cell) const;
  double CellPixels() const { return std::max(1.0, pixelsPerColumn); }
  double CellStart(int32_t _cell) const { return _cell * CellPixels(); }
  double Length() const { return cells * CellPixels(); }
  /// Where the edge before _column lies, in pixels from the start of the side.
  double ColumnEdge(double _column) const { return std::min(Length(), _column * pixelsPerColumn); }

 private:
  int32_t columns;
  double pixelsPerColumn;
  int32_t cells;
};

class Canvas {
 public:
  Canvas(int _width, int _height);
  cairo_t* Context() const { return context.get(); }

  void SetColor(Color _color, double _alpha = 1.0) const;
  void FillRect(double _x, double _y, double _width, double _height, Color _color, double _alpha = 1.0) const;
  /// Sets whole pixels straight, much faster than FillRect for the many cells of
  /// a large map; the rectangle is clipped to the picture.
  void PaintPixels(int _x, int _y, int _width, int _height, Color _color) const;
  void Line(double _x0, double _y0, double _x1, double _y1, Color _color, double _width) const;
  enum class Align { Left, Center, Right };
  /// Draws one line of text with its baseline at _y; returns its width.
  double Text(double _x, double _y, const std::string& _text, double _size, Align _align = Align::Left,
              Color _color = palette::Ink, bool _bold = false) const;
  /// The title line at the top of every picture.
  void Title(const std::string& _title, const std::string& _subtitle) const;
  /// A coloured square and its label; returns the y of the next entry.
  double LegendSwatch(double _x, double _y, Color _color, const std::string& _label) const;
  /// A vertical colour bar from the ramp's 0 (bottom) to 1 (top), with end labels.
  void LegendRamp(double _x, double _y, double _height, std::span<const RampStop> _ramp, const std::string& _low,
                  const std::string& _high) const;

  int Width() const { return cairo_image_surface_get_width(surface.get()); }
  int Height() const { return cairo_image_surface_get_height(surface.get()); }
  /// The pixels, row by row, each 0xXXRRGGBB in native byte order (XX unused).
  std::span<const uint32_t> Pixels() const;

  /// Writes a PNG beside _path, then renames it into place. Throws UserError.
  void Save(const std::filesystem::path& _path) const;

 private:
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface;
  std::unique_ptr<cairo_t, decltype(&cairo_destroy)> context;
};

/// Cairo and fontconfig keep font caches for the life of the process; releasing
/// them at exit lets a leak checker see only what the program itself forgot.
void ReleaseFontCaches();

}  // namespace voxelwater::simulator
