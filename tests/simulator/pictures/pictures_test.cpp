// The pictures, drawn from a small made-up world: water shows where it is,
// over-full voxels are marked, the chart copes with any run, and a picture is
// either written whole or not at all.
#include <cairo.h>
#include <gtest/gtest.h>

#include "tests/support/test_folder.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>

#include "simulator/pictures/picture_canvas.h"
#include "simulator/pictures/picture_scales.h"
#include "simulator/pictures/run_chart.h"
#include "simulator/run_history.h"
#include "simulator/user_error.h"
#include "simulator/pictures/world_pictures.h"
#include "water/voxel_index.h"
#include "water/water_voxel_state.h"

namespace voxelwater::simulator {
namespace {

/// One chunk of ground up to y = 4, with water wherever the test pours it.
class MadeUpWorld : public WorldView {
 public:
  ColumnRect Bounds() const override { return {0, 0, 15, 15}; }
  bool ReadColumn(int32_t _x, int32_t _z, ColumnSamples& _column) const override {
    // Every height is written, dry or not, so nothing from a column read earlier can remain in
    // _column.
    for (int32_t y = 0; y <= WorldTop; ++y) {
      auto water = masses.find({_x, y, _z});
      // A voxel never poured reads as mass 0. Solid covers y = 0 to 3, which makes y = 4 the
      // lowest open voxel and the place where the tests start pouring.
      _column[static_cast<size_t>(y)] = {water == masses.end() ? 0 : water->second, y < 4 ? Solid : uint8_t{0}, false};
    }
    return true;
  }
  // Sets the mass rather than adding to it: pouring twice into one voxel keeps the second amount.
  void Pour(int32_t _x, int32_t _y, int32_t _z, int32_t _mass) { masses[{_x, _y, _z}] = _mass; }

 private:
  std::map<std::tuple<int32_t, int32_t, int32_t>, int32_t> masses;
};

/// Flat ground up to y = 4 over any rectangle, with a block of rock up to
/// y = 10 over columns x, z = 6 .. 9 when asked; cheap enough for a world of
/// 64 x 64 chunks.
class FlatWorld : public WorldView {
 public:
  explicit FlatWorld(ColumnRect _bounds, bool _rock = false) : bounds(_bounds), rock(_rock) {}
  ColumnRect Bounds() const override { return bounds; }
  bool ReadColumn(int32_t _x, int32_t _z, ColumnSamples& _column) const override {
    // Both ends count, so the rock is 4 x 4 columns. It stands six voxels above the ground around
    // it, which gives the hill shading a sharp edge on all four sides.
    bool onRock = rock && _x >= 6 && _x <= 9 && _z >= 6 && _z <= 9;
    for (int32_t y = 0; y <= WorldTop; ++y)
      _column[static_cast<size_t>(y)] = {0, y < (onRock ? 10 : 4) ? Solid : uint8_t{0}, false};
    return true;
  }

 private:
  ColumnRect bounds;
  bool rock;
};

/// Frees the font caches once every picture of the program is drawn.
class FontCacheRelease : public ::testing::Environment {
 public:
  void TearDown() override { ReleaseFontCaches(); }
};
// The variable exists only so that the registration runs during static initialisation, before the
// tests start. GoogleTest takes ownership of the environment and deletes it, so it must not be
// freed here.
const auto* const fontCacheRelease = ::testing::AddGlobalTestEnvironment(new FontCacheRelease);

// Pictures are checked in two ways: saved into folder and read back by CountPixels(), or directly
// in memory by ColumnPixel() and LongestRun(). The shared caption and section plane keep two
// compared pictures alike in all but their world and scales.
class PicturesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = voxelwater::testing::TestFolder("voxelwater-pictures");
    std::filesystem::create_directories(folder);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  /// How many pixels of the PNG have _color, give or take cairo's rounding.
  static int64_t CountPixels(const std::filesystem::path& _png, Color _color) {
    cairo_surface_t* surface = cairo_image_surface_create_from_png(_png.c_str());
    EXPECT_EQ(cairo_surface_status(surface), CAIRO_STATUS_SUCCESS) << _png;
    // Compares one colour channel, allowing one step either way: 0.34 * 255 is 86.7, rounded to
    // 87, so 86, 87 and 88 all match.
    auto near = [](uint32_t _pixel, int _shift, double _value) {
      return std::abs(static_cast<int>(_pixel >> _shift & 0xFF) - static_cast<int>(std::lround(_value * 255))) <= 1;
    };
    auto matches = [&](uint32_t _pixel) {
      return near(_pixel, 16, _color.red) && near(_pixel, 8, _color.green) && near(_pixel, 0, _color.blue);
    };
    int64_t count = 0;
    int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    for (int y = 0; y < cairo_image_surface_get_height(surface); ++y)
      for (int x = 0; x < cairo_image_surface_get_width(surface); ++x) {
        uint32_t pixel;
        std::memcpy(&pixel, data + y * stride + x * 4, 4);
        count += matches(pixel);
      }
    cairo_surface_destroy(surface);
    return count;
  }

  /// The pixel at the middle of column (_x, _z) of a top view of _view.
  static uint32_t ColumnPixel(const Canvas& _top, const WorldView& _view, int32_t _x, int32_t _z) {
    MapPlacement map = TopViewPlacement(_view);
    // Half a column is added to hit the middle of the cell, away from lines drawn along its edges.
    // For a world starting at x = 0, column 3 is sampled 3.5 columns to the right of the map's
    // left side.
    auto x = static_cast<size_t>(map.left + (_x - _view.Bounds().minX + 0.5) * map.pixelsPerColumn);
    auto y = static_cast<size_t>(map.top + (_z - _view.Bounds().minZ + 0.5) * map.pixelsPerColumn);
    return _top.Pixels()[y * static_cast<size_t>(_top.Width()) + x] & 0xFFFFFF;
  }
  static int Brightness(uint32_t _pixel) {
    return static_cast<int>((_pixel >> 16 & 0xFF) + (_pixel >> 8 & 0xFF) + (_pixel & 0xFF));
  }
  /// The longest horizontal run of pixels of exactly _pixel.
  static int LongestRun(const Canvas& _canvas, uint32_t _pixel) {
    int longest = 0;
    std::span<const uint32_t> pixels = _canvas.Pixels();
    for (int y = 0; y < _canvas.Height(); ++y)
      for (int x = 0, run = 0; x < _canvas.Width(); ++x) {
        // run is declared in the loop over x and so starts at 0 in each row; a run at the end of
        // one row cannot join one at the start of the next.
        run = (pixels[static_cast<size_t>(y * _canvas.Width() + x)] & 0xFFFFFF) == _pixel ? run + 1 : 0;
        longest = std::max(longest, run);
      }
    return longest;
  }

  std::filesystem::path folder;
  PictureCaption caption{"test", "step 1"};
  // The plane runs along x at z = 5; a test that wants water in the cross-section pours it at z =
  // section.at.
  SectionPlane section{Axis::X, 5};
};

TEST_F(PicturesTest, TopViewShowsDeepWaterWhereItIs) {
  MadeUpWorld dry, wet;
  wet.Pour(3, 4, 5, FullMass);
  wet.Pour(3, 5, 5, FullMass);
  DrawTopView(dry, caption, section, MeasureScales(dry, section)).Save(folder / "dry.png");
  DrawTopView(wet, caption, section, MeasureScales(wet, section)).Save(folder / "wet.png");
  // The deepest water has the darkest blue; the legend holds a little of it too.
  int64_t extra =
      CountPixels(folder / "wet.png", palette::DeepWater) - CountPixels(folder / "dry.png", palette::DeepWater);
  // Subtracting the dry picture's count removes the legend's share of this colour, so what remains
  // comes from the wet column. Each world is drawn on its own scale, which makes the two voxels of
  // water the deepest there is.
  EXPECT_GE(extra, 100) << "one column of two voxels of water should cover its cell";
}

TEST_F(PicturesTest, CrossSectionMarksOverFullVoxelsOnItsPlaneOnly) {
  MadeUpWorld calm, pressed, elsewhere;
  pressed.Pour(7, 4, section.at, FullMass + 5000);
  // One row beside the plane with the same excess mass. It must leave the picture with the
  // legend's marks only, which the calm world's picture supplies as the count to compare with.
  elsewhere.Pour(7, 4, section.at + 1, FullMass + 5000);
  DrawCrossSection(calm, caption, section, MeasureScales(calm, section)).Save(folder / "calm.png");
  DrawCrossSection(pressed, caption, section, MeasureScales(pressed, section)).Save(folder / "pressed.png");
  DrawCrossSection(elsewhere, caption, section, MeasureScales(elsewhere, section)).Save(folder / "elsewhere.png");
  int64_t legend = CountPixels(folder / "calm.png", palette::OverFull);
  EXPECT_GE(CountPixels(folder / "pressed.png", palette::OverFull) - legend, 4);
  EXPECT_EQ(CountPixels(folder / "elsewhere.png", palette::OverFull), legend);
}

TEST_F(PicturesTest, HillShadingKeepsTheEdgesOfARockOnTheRock) {
  FlatWorld world({0, 0, 15, 15}, true);
  // The plane is put on the last row, z = 15, and the loop below stops before that row, so the
  // section's own mark cannot disturb the ground colours compared.
  SectionPlane away{Axis::X, 15};
  Canvas top = DrawTopView(world, caption, away, MeasureScales(world, away));
  uint32_t flat = ColumnPixel(top, world, 1, 1);
  for (int32_t z = 0; z < 15; ++z)
    for (int32_t x = 0; x < 16; ++x)
      if (x < 6 || x > 9 || z < 6 || z > 9) {
        // Exact equality, also for the columns touching the rock: shading that spilled over the
        // edge would show first at x = 5 or 10 and z = 5 or 10.
        EXPECT_EQ(ColumnPixel(top, world, x, z), flat) << "ground beside the rock at " << x << ", " << z;
      }
  // All the neighbours of column (7, 7) are rock of the same height, so it shows the rock's colour
  // without any slope. The four edges are judged against it, with the light coming from the
  // north-west.
  int inside = Brightness(ColumnPixel(top, world, 7, 7));
  EXPECT_GT(Brightness(ColumnPixel(top, world, 6, 7)), inside) << "the lit west edge";
  EXPECT_GT(Brightness(ColumnPixel(top, world, 7, 6)), inside) << "the lit north edge";
  EXPECT_LT(Brightness(ColumnPixel(top, world, 9, 7)), inside) << "the shaded east edge";
  EXPECT_LT(Brightness(ColumnPixel(top, world, 7, 9)), inside) << "the shaded south edge";
}

TEST_F(PicturesTest, TheFramesOfARunShareOneSizeAndOneScale) {
  MadeUpWorld start, later;
  // A tower of 20 voxels, y = 4 to 23, stands in the start world alone, while the puddle at (10,
  // 10) is in both. The scales measured from the start must therefore serve a later picture whose
  // water is far shallower.
  for (int32_t y = 4; y < 24; ++y) start.Pour(2, y, section.at, FullMass);
  for (MadeUpWorld* world : {&start, &later}) world->Pour(10, 4, 10, FullMass);
  PictureScales run = RunScales(start, section, std::nullopt);
  Canvas startTop = DrawTopView(start, caption, section, run), laterTop = DrawTopView(later, caption, section, run);
  EXPECT_EQ(ColumnPixel(startTop, start, 10, 10), ColumnPixel(laterTop, later, 10, 10)) << "one voxel deep, both times";
  // Measured by itself, the later world is at most one voxel deep, so its puddle takes the deepest
  // colour instead of the pale one it has on the run's scale.
  Canvas ownTop = DrawTopView(later, caption, section, MeasureScales(later, section));
  EXPECT_NE(ColumnPixel(ownTop, later, 10, 10), ColumnPixel(laterTop, later, 10, 10))
      << "a picture on its own scale shows the puddle deeper";

  Canvas startSection = DrawCrossSection(start, caption, section, run);
  Canvas laterSection = DrawCrossSection(later, caption, section, run);
  EXPECT_EQ(laterSection.Width(), startSection.Width());
  EXPECT_EQ(laterSection.Height(), startSection.Height()) << "the water column fell, the section's heights stay";
  // Shows that the equal heights above come from the shared scales: measured alone, the later
  // world gives a section of another height.
  EXPECT_NE(DrawCrossSection(later, caption, section, MeasureScales(later, section)).Height(), startSection.Height());
}

TEST(PictureScalesTest, ARunsWaterScaleReachesAsDeepAsItsWaterCanGet) {
  FlatWorld dry({0, 0, 15, 15});
  SectionPlane section{Axis::X, 5};
  PictureScales heavyRain = RunScales(dry, section, RainReach{30, int64_t{1000} * FullMass});
  // The ground ends at y = 3 and the drops appear at 30, so water can fill y = 4 to 30, which is
  // 27 voxels. With a thousand full voxels of rain it is this height that sets the limit, not the
  // amount.
  EXPECT_EQ(heavyRain.deepest, 30 + 1 - 4) << "from the ground to where the drops appear";
  EXPECT_GE(heavyRain.sectionTop, 30);
  // Here the amount is the limit: three full voxels of rain stacked in one column are 3 deep, far
  // less than the 27 the height allows.
  EXPECT_EQ(RunScales(dry, section, RainReach{30, 3 * FullMass}).deepest, 3) << "no deeper than all the rain";
  // Even without water the scale stays at 1, so a depth can be divided by it.
  EXPECT_EQ(RunScales(dry, section, std::nullopt).deepest, 1) << "a dry run";
  EXPECT_TRUE(heavyRain.wholeRun);
  EXPECT_FALSE(MeasureScales(dry, section).wholeRun);
}

TEST_F(PicturesTest, LargeWorldsGetABiggerMapWithoutTheChunkGridAndAScaleBar) {
  // Packed and rounded into the 0x00RRGGBB form of a masked pixel, because LongestRun() looks for
  // an exact match and has none of the tolerance of CountPixels().
  auto ink = static_cast<uint32_t>(std::lround(palette::Ink.red * 255)) << 16 |
             static_cast<uint32_t>(std::lround(palette::Ink.green * 255)) << 8 |
             static_cast<uint32_t>(std::lround(palette::Ink.blue * 255));
  FlatWorld small({0, 0, 47, 31});
  Canvas smallTop = DrawTopView(small, caption, section, MeasureScales(small, section));
  uint32_t ground = ColumnPixel(smallTop, small, 14, 3);
  // At 16 pixels a column an unbroken row of 48 columns would be 768 pixels long. A shorter
  // longest run means that the chunk borders interrupt every row.
  EXPECT_LT(LongestRun(smallTop, ground), 48 * 16) << "chunk borders cross the rows of a small world's map";
  EXPECT_GE(LongestRun(smallTop, ink), 60) << "the scale bar";

  FlatWorld large({0, 0, 1023, 1023});  // 64 x 64 chunks
  SectionPlane middle = MiddleSection(large);
  Canvas largeTop = DrawTopView(large, caption, middle, MeasureScales(large, middle));
  EXPECT_EQ(TopViewPlacement(large).pixelsPerColumn, 2);
  EXPECT_GE(largeTop.Width(), 2048);
  EXPECT_LE(largeTop.Width(), MaxPlotSide + 400);
  // The ground colour was sampled from the small map; flat ground of the same height has the same
  // colour on both. 1024 columns at 2 pixels each make 2048, so a single grid line across the row
  // would break the run.
  EXPECT_GE(LongestRun(largeTop, ground), 2048) << "a row of the map crosses no chunk border";
  EXPECT_GE(LongestRun(largeTop, ink), 60) << "the scale bar";

  FlatWorld longest({0, 0, 3199, 15});  // 200 x 1 chunks: more columns than pixels
  SectionPlane along = MiddleSection(longest);
  PictureScales scales = MeasureScales(longest, along);
  EXPECT_LE(DrawTopView(longest, caption, along, scales).Width(), MaxPlotSide + 400);
  EXPECT_LE(DrawCrossSection(longest, caption, along, scales).Width(), MaxPlotSide + 400);
}

TEST_F(PicturesTest, ChartDrawsRunsOfAnyShape) {
  RunHistory single;
  // One record spans no steps at all, so the chart must not divide by the distance between its
  // first and last step.
  single.Add({0, true, 100, 100, 0, 0, 1});
  DrawRunChart(single.Records(), caption, folder / "single.png");
  EXPECT_TRUE(std::filesystem::exists(folder / "single.png"));

  RunHistory draining;
  for (int64_t step = 0; step <= 500; ++step)
    draining.Add({step, step % 7 == 0, 1'000'000 - step, 900'000 - 2 * step, 5000 - step, 4000 + step, 3});
  DrawRunChart(draining.Records(), caption, folder / "draining.png");
  EXPECT_GT(CountPixels(folder / "draining.png", {0.89, 0.34, 0.18}), 500) << "the active-voxel line";
}

TEST_F(PicturesTest, AFailedSaveLeavesNoFileBehind) {
  MadeUpWorld world;
  std::filesystem::path unwritable = folder / "no-such-folder" / "top.png";
  // Saving does not create the missing folder but throws. The count below takes in every entry, so
  // a stray temporary file or a newly made folder would raise it above 1.
  EXPECT_THROW(DrawTopView(world, caption, section, MeasureScales(world, section)).Save(unwritable), UserError);
  DrawTopView(world, caption, section, MeasureScales(world, section)).Save(folder / "top.png");
  int files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++files;
  EXPECT_EQ(files, 1) << "only top.png, no temporary file";
}

TEST(RunHistoryTest, ThinsLongRunsEvenlyAndKeepsTheLastStep) {
  RunHistory history(8);
  for (int64_t step = 0; step <= 100; ++step) history.Add({step, true, 0, 0, step, 0, 0});
  // Step 100 has already been offered to Add(), but thinning may have dropped it; this call makes
  // sure that the last record is the end of the run.
  history.AddFinal({100, true, 0, 0, 100, 0, 0});
  std::span<const StepRecord> records = history.Records();
  ASSERT_LT(records.size(), 9u);
  EXPECT_EQ(records.front().step, 0);
  EXPECT_EQ(records.back().step, 100);
  int64_t gap = records[1].step - records[0].step;
  // The last gap is left out because the final step need not fall on the even spacing: 0, 16, 32
  // and so on up to 96, then 100, would pass with a last gap of 4.
  for (size_t i = 1; i + 1 < records.size(); ++i) EXPECT_EQ(records[i].step - records[i - 1].step, gap);
}

}  // namespace
}  // namespace voxelwater::simulator
