// Canvas: a cairo picture with the drawing helpers every picture shares (text,
// legend entries, colour ramps) and a save that never leaves half a file.
#pragma once

#include <cairo.h>

#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "simulator/pictures/color_scales.h"

namespace voxelwater::simulator {

class Canvas {
 public:
  Canvas(int _width, int _height);
  cairo_t* Context() const { return context.get(); }

  void SetColor(Color _color, double _alpha = 1.0) const;
  void FillRect(double _x, double _y, double _width, double _height, Color _color, double _alpha = 1.0) const;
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
