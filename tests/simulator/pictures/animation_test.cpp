// Animations: frames come back exactly as drawn, each for its time, the last
// held longer, and a failed save leaves no file.
#include "simulator/pictures/animation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "simulator/user_error.h"
#include "tests/simulator/pictures/decoded_animation.h"
#include "tests/support/test_folder.h"

namespace voxelwater::simulator {
namespace {

/// A picture with a square of _color at _x, and a ramp so the frame has more colours than GIF could hold.
Canvas Frame(double _x, Color _color) {
  Canvas canvas(320, 200);
  for (int x = 0; x < 320; ++x) canvas.FillRect(x, 150, 1, 50, RampColor(GroundRamp, x / 319.0));
  canvas.FillRect(_x, 40, 60, 60, _color);
  canvas.Text(10, 20, "frame", 12);
  return canvas;
}

/// The canvas's pixels without the byte RGB24 leaves unused.
std::vector<uint32_t> PixelsOf(const Canvas& _canvas) {
  std::vector<uint32_t> pixels(_canvas.Pixels().begin(), _canvas.Pixels().end());
  for (uint32_t& pixel : pixels) pixel &= 0xFFFFFF;
  return pixels;
}

TEST(AnimationTest, FramesComeBackExactlyAsDrawnAndTheLastIsHeld) {
  std::filesystem::path folder = voxelwater::testing::TestFolder("voxelwater-animation");
  std::filesystem::create_directories(folder);
  Canvas frames[] = {Frame(10, palette::DeepWater), Frame(100, palette::ShallowWater), Frame(200, palette::OverFull)};
  Animation animation(100, 1500);
  for (const Canvas& frame : frames) animation.Add(frame);
  EXPECT_THROW(animation.Add(Canvas(10, 10)), std::logic_error) << "a frame of another size";
  EXPECT_THROW(animation.Save(folder / "no-such-folder" / "a.webp"), UserError);
  EXPECT_TRUE(std::filesystem::is_empty(folder)) << "no temporary file left";

  Animation again(100, 1500);
  for (const Canvas& frame : frames) again.Add(frame);
  again.Save(folder / "a.webp");
  DecodedAnimation decoded = DecodeAnimation(folder / "a.webp");
  EXPECT_EQ(decoded.width, 320);
  EXPECT_EQ(decoded.height, 200);
  EXPECT_EQ(decoded.loops, 0) << "plays for ever";
  ASSERT_EQ(decoded.frames.size(), 3u);
  const int ends[] = {100, 200, 1700};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(decoded.frames[i].endMilliseconds, ends[i]) << "frame " << i;
    EXPECT_TRUE(decoded.frames[i].pixels == PixelsOf(frames[i])) << "frame " << i << " is not the picture drawn";
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace voxelwater::simulator
