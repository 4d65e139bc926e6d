// Canvas: a cairo picture with the drawing helpers every picture shares (text,
// legend entries, colour ramps) and a save that never leaves half a file.
#pragma once

#include <cairo.h>

#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace voxelwater::simulator {

struct Color {
  double red, green, blue;
};

/// Colours shared by the pictures, so one thing looks the same everywhere.
namespace palette {
inline constexpr Color Background{1.0, 1.0, 1.0};
inline constexpr Color Ink{0.13, 0.13, 0.15};
inline constexpr Color Faint{0.45, 0.45, 0.5};
inline constexpr Color NoChunk{0.86, 0.86, 0.86};
inline constexpr Color Air{0.95, 0.97, 0.99};
inline constexpr Color Rock{0.47, 0.39, 0.31};
inline constexpr Color ShallowWater{0.62, 0.85, 0.96};
inline constexpr Color DeepWater{0.04, 0.24, 0.57};
inline constexpr Color OverFull{0.84, 0.14, 0.43};
inline constexpr Color GroundWater{0.12, 0.64, 0.60};
inline constexpr Color ClosedFace{0.10, 0.10, 0.10};
inline constexpr Color Marker{0.89, 0.34, 0.18};
}  // namespace palette

/// A colour stop of a ramp; positions rise from 0 to 1.
struct RampStop {
  double at;
  Color color;
};

Color Mix(Color _from, Color _to, double _t);
/// The colour of a ramp at _t in [0, 1].
Color RampColor(std::span<const RampStop> _ramp, double _t);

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
