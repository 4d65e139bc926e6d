/*
 * Draws a run's step records as a picture of three stacked panels over one step axis. Draw picks
 * the mass series to show and writes one legend for all panels; DrawPanel then fits each value
 * range, lays a grid of round ticks and hands its value-to-pixel mapping to DrawLine. X places
 * steps alike in each panel, so the panels line up. Records must come in step order, since the
 * axis runs from the first one's step to the last one's.
 */
#include "simulator/pictures/run_chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "simulator/number_text.h"
#include "simulator/pictures/picture_canvas.h"

namespace voxelwater::simulator {

namespace {

constexpr double Left = 84;
constexpr double Right = 28;
constexpr double Width = 900;
constexpr double PanelHeight = 150;
constexpr double PanelGap = 46;
constexpr double FirstPanelTop = 78;

// field points to a member of StepRecord, so the same panel code reads whichever counter a series
// names.
struct Series {
  const char* label;
  Color color;
  int64_t StepRecord::*field;
  bool dashed;
  bool isMass;  ///< masses are measured only on some steps
};

constexpr Series TotalMass{"total mass", {0.04, 0.24, 0.57}, &StepRecord::totalMass, false, true};
// Dashed and drawn after the total, so where the two run together the total shows through the
// gaps.
constexpr Series FreeWater{"water outside ground water", {0.12, 0.64, 0.60}, &StepRecord::freeWater, true, true};
constexpr Series ActiveVoxels{"active voxels visited", {0.89, 0.34, 0.18}, &StepRecord::activeVoxels, false, false};
constexpr Series Flows{"flows applied", {0.45, 0.27, 0.62}, &StepRecord::flows, false, false};

struct Point {
  int64_t step;
  double value;
};

/// A tick spacing of 1, 2 or 5 times a power of ten giving about _count ticks.
double NiceStep(double _span, int _count) {
  // The raw spacing goes up to the next 1, 2 or 5 times its power of ten, or to the next power. A
  // span of 1300 over 4 is 325, so power is 100 and the result 500. The span must be above zero
  // for the logarithm.
  double raw = _span / _count;
  double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double factor : {1.0, 2.0, 5.0})
    if (raw <= factor * power) return factor * power;
  return 10 * power;
}

/// A tick's value with as many digits as the spacing of the ticks needs.
std::string TickText(double _value, double _step) {
  static constexpr struct {
    double scale;
    const char* suffix;
  } Units[] = {{1e9, "G"}, {1e6, "M"}, {1e3, "k"}, {1, ""}};
  // Takes the largest unit that fits the value, with decimals from the tick spacing in that unit:
  // 1500 at a spacing of 500 becomes 1.5k. Zero falls through to the plain unit. The 1e-9 keeps
  // rounding noise in the logarithm from adding a digit.
  for (const auto& unit : Units) {
    if (std::fabs(_value) < unit.scale && unit.scale > 1) continue;
    int decimals = std::max(0, static_cast<int>(std::ceil(-std::log10(_step / unit.scale) - 1e-9)));
    char text[48];
    std::snprintf(text, sizeof text, "%.*f%s", decimals, _value / unit.scale, unit.suffix);
    return text;
  }
  return "";
}

class Chart {
 public:
  // front and back need at least one record, which DrawRunChart sees to. The + 1 gives a run of a
  // single step an axis of length 1, as X divides by that length.
  Chart(std::span<const StepRecord> _records) : records(_records) {
    firstStep = records.front().step;
    lastStep = std::max(records.back().step, firstStep + 1);
  }

  void Draw(const PictureCaption& _caption, const std::filesystem::path& _path) {
    Canvas canvas(static_cast<int>(Left + Width + Right),
                  static_cast<int>(FirstPanelTop + 3 * (PanelHeight + PanelGap) + 10));
    canvas.Title(_caption.scenario, _caption.moment + " \u00b7 per step over the run");
    std::vector<Series> massSeries{TotalMass};
    // Free water gets a line of its own only if it parts from the total on some record; otherwise
    // the two curves would coincide.
    if (Differs(TotalMass, FreeWater)) massSeries.push_back(FreeWater);
    DrawLegend(canvas, massSeries);
    DrawPanel(canvas, FirstPanelTop, "water mass", massSeries);
    DrawPanel(canvas, FirstPanelTop + PanelHeight + PanelGap, "active voxels visited", {ActiveVoxels});
    DrawPanel(canvas, FirstPanelTop + 2 * (PanelHeight + PanelGap), "flows applied", {Flows});
    canvas.Save(_path);
  }

 private:
  bool Differs(const Series& _a, const Series& _b) const {
    return std::any_of(records.begin(), records.end(),
                       [&](const StepRecord& _record) { return _record.*_a.field != _record.*_b.field; });
  }

  std::vector<Point> Points(const Series& _series) const {
    std::vector<Point> points;
    // Records without a mass measurement are left out of mass series, so the curve runs straight
    // from one measured step to the next.
    for (const StepRecord& record : records)
      if (record.massKnown || !_series.isMass)
        points.push_back({record.step, static_cast<double>(record.*_series.field)});
    return points;
  }

  double X(int64_t _step) const {
    return Left + Width * static_cast<double>(_step - firstStep) / static_cast<double>(lastStep - firstStep);
  }

  void DrawLegend(const Canvas& _canvas, const std::vector<Series>& _massSeries) const {
    double x = Left;
    std::vector<Series> all = _massSeries;
    all.push_back(ActiveVoxels);
    all.push_back(Flows);
    for (const Series& series : all) {
      _canvas.Line(x, 50, x + 22, 50, series.color, 3);
      x += 30 + _canvas.Text(x + 30, 54, series.label, 12) + 24;
    }
  }

  void DrawPanel(const Canvas& _canvas, double _top, const std::string& _title,
                 const std::vector<Series>& _series) const {
    // Not a structured binding: clang 14 cannot capture one in the lambda below.
    std::pair<double, double> range = Range(_series);
    double low = range.first, high = range.second;
    // Both ends move out to multiples of the step: 130 to 1180 gives a step of 500 and a panel
    // from 0 to 1500. Range returns a span of at least 1, so NiceStep gets no zero.
    double step = NiceStep(high - low, 4);
    low = std::floor(low / step) * step;
    high = std::max(low + step, std::ceil(high / step) * step);
    auto y = [&](double _value) { return _top + PanelHeight * (1.0 - (_value - low) / (high - low)); };

    _canvas.FillRect(Left, _top, Width, PanelHeight, {0.975, 0.975, 0.98});
    // Half a step of slack lets the top tick through when repeated addition overshoots high by a
    // rounding error.
    for (double tick = low; tick <= high + step / 2; tick += step) {
      _canvas.Line(Left, y(tick), Left + Width, y(tick), {0.88, 0.88, 0.9}, 1);
      _canvas.Text(Left - 8, y(tick) + 4, TickText(tick, step), 11, Canvas::Align::Right, palette::Faint);
    }
    DrawStepTicks(_canvas, _top + PanelHeight);
    _canvas.Text(Left, _top - 8, _title, 13, Canvas::Align::Left, palette::Ink, true);
    for (const Series& series : _series) DrawLine(_canvas, series, y);
    if (_series.size() == 1 && !Varies(_series[0]))
      _canvas.Text(Left + Width, _top - 8, "steady at " + GroupedNumber(records.front().*_series[0].field), 12,
                   Canvas::Align::Right, palette::Faint);
  }

  bool Varies(const Series& _series) const {
    std::vector<Point> points = Points(_series);
    return std::any_of(points.begin(), points.end(),
                       [&](const Point& _point) { return _point.value != points.front().value; });
  }

  std::pair<double, double> Range(const std::vector<Series>& _series) const {
    double low = static_cast<double>(records.front().*_series[0].field), high = low;
    for (const Series& series : _series)
      for (const Point& point : Points(series)) {
        low = std::min(low, point.value);
        high = std::max(high, point.value);
      }
    // A flat line sits in the middle of the panel instead of on an edge.
    if (high - low < 1) {
      double margin = std::max(1.0, std::fabs(low) / 100);
      return {low - margin, high + margin};
    }
    return {low, high};
  }

  template <typename ToY>
  void DrawLine(const Canvas& _canvas, const Series& _series, ToY _y) const {
    cairo_t* cr = _canvas.Context();
    cairo_save(cr);
    const double dash[] = {7, 4};
    if (_series.dashed) cairo_set_dash(cr, dash, 2, 0);
    _canvas.SetColor(_series.color);
    cairo_set_line_width(cr, 2);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_new_path(cr);
    // On an empty path the first cairo_line_to only sets the starting point, so no separate move
    // is needed.
    for (const Point& point : Points(_series)) cairo_line_to(cr, X(point.step), _y(point.value));
    cairo_stroke(cr);
    cairo_restore(cr);
  }

  void DrawStepTicks(const Canvas& _canvas, double _base) const {
    double step = NiceStep(static_cast<double>(lastStep - firstStep), 8);
    // Starts at the first multiple of the spacing at or after firstStep: steps 1 to 1000 give a
    // spacing of 200 and ticks at 200, 400 and so on to 1000.
    for (double tick = std::ceil(static_cast<double>(firstStep) / step) * step; tick <= static_cast<double>(lastStep);
         tick += step) {
      double x = X(static_cast<int64_t>(tick));
      _canvas.Line(x, _base, x, _base + 4, palette::Faint, 1);
      _canvas.Text(x, _base + 16, TickText(tick, step), 11, Canvas::Align::Center, palette::Faint);
    }
    _canvas.Text(Left + Width, _base + 30, "step \u2192", 11, Canvas::Align::Right, palette::Faint);
  }

  std::span<const StepRecord> records;
  int64_t firstStep = 0;
  int64_t lastStep = 1;
};

}  // namespace

void DrawRunChart(std::span<const StepRecord> _records, const PictureCaption& _caption,
                  const std::filesystem::path& _path) {
  // Without records no file is written, as Chart would have no first or last step to read.
  if (_records.empty()) return;
  Chart(_records).Draw(_caption, _path);
}

}  // namespace voxelwater::simulator
