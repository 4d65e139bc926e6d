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
    for (int32_t y = 0; y <= WorldTop; ++y) {
      auto water = masses.find({_x, y, _z});
      _column[static_cast<size_t>(y)] = {water == masses.end() ? 0 : water->second, y < 4 ? Solid : uint8_t{0}, false};
    }
    return true;
  }
  void Pour(int32_t _x, int32_t _y, int32_t _z, int32_t _mass) { masses[{_x, _y, _z}] = _mass; }

 private:
  std::map<std::tuple<int32_t, int32_t, int32_t>, int32_t> masses;
};

/// Frees the font caches once every picture of the program is drawn.
class FontCacheRelease : public ::testing::Environment {
 public:
  void TearDown() override { ReleaseFontCaches(); }
};
const auto* const fontCacheRelease = ::testing::AddGlobalTestEnvironment(new FontCacheRelease);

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

  std::filesystem::path folder;
  PictureCaption caption{"test", "step 1"};
  SectionPlane section{Axis::X, 5};
};

TEST_F(PicturesTest, TopViewShowsDeepWaterWhereItIs) {
  MadeUpWorld dry, wet;
  wet.Pour(3, 4, 5, FullMass);
  wet.Pour(3, 5, 5, FullMass);
  DrawTopView(dry, caption, section, folder / "dry.png");
  DrawTopView(wet, caption, section, folder / "wet.png");
  // The deepest water has the darkest blue; the legend holds a little of it too.
  int64_t extra =
      CountPixels(folder / "wet.png", palette::DeepWater) - CountPixels(folder / "dry.png", palette::DeepWater);
  EXPECT_GE(extra, 100) << "one column of two voxels of water should cover its cell";
}

TEST_F(PicturesTest, CrossSectionMarksOverFullVoxelsOnItsPlaneOnly) {
  MadeUpWorld calm, pressed, elsewhere;
  pressed.Pour(7, 4, section.at, FullMass + 5000);
  elsewhere.Pour(7, 4, section.at + 1, FullMass + 5000);
  DrawCrossSection(calm, caption, section, folder / "calm.png");
  DrawCrossSection(pressed, caption, section, folder / "pressed.png");
  DrawCrossSection(elsewhere, caption, section, folder / "elsewhere.png");
  int64_t legend = CountPixels(folder / "calm.png", palette::OverFull);
  EXPECT_GE(CountPixels(folder / "pressed.png", palette::OverFull) - legend, 4);
  EXPECT_EQ(CountPixels(folder / "elsewhere.png", palette::OverFull), legend);
}

TEST_F(PicturesTest, ChartDrawsRunsOfAnyShape) {
  RunHistory single;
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
  EXPECT_THROW(DrawTopView(world, caption, section, unwritable), UserError);
  DrawTopView(world, caption, section, folder / "top.png");
  int files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++files;
  EXPECT_EQ(files, 1) << "only top.png, no temporary file";
}

TEST(RunHistoryTest, ThinsLongRunsEvenlyAndKeepsTheLastStep) {
  RunHistory history(8);
  for (int64_t step = 0; step <= 100; ++step) history.Add({step, true, 0, 0, step, 0, 0});
  history.AddFinal({100, true, 0, 0, 100, 0, 0});
  std::span<const StepRecord> records = history.Records();
  ASSERT_LT(records.size(), 9u);
  EXPECT_EQ(records.front().step, 0);
  EXPECT_EQ(records.back().step, 100);
  int64_t gap = records[1].step - records[0].step;
  for (size_t i = 1; i + 1 < records.size(); ++i) EXPECT_EQ(records[i].step - records[i - 1].step, gap);
}

}  // namespace
}  // namespace voxelwater::simulator
