// Why the simulator's animations are lossless WebP: the dam break's top view,
// a frame every 5 steps of its 250, packed three ways, each reporting its size
// and how far what a viewer sees strays from the frames drawn (PSNR; exact is
// shown as 99 dB). GIF gets its best simple form: one palette for the whole
// run, from giflib's quantizer over the first, middle and last frames, and
// only the rectangle that changed in each frame.
#include <benchmark/benchmark.h>
#include <gif_lib.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unordered_map>
#include <vector>

#include "bench/bench_engine.h"
#include "simulator/pictures/animation.h"
#include "simulator/pictures/stored_world_view.h"
#include "simulator/pictures/world_pictures.h"
#include "simulator/scenario_catalog.h"
#include "simulator/scenario_world.h"

namespace voxelwater::bench {

namespace {

using simulator::Canvas;

// With the run's 250 steps, Drawn keeps steps 0, 5, 10 and so on to 250, which makes 51 frames.
constexpr int64_t FrameSteps = 5;
// Keep this a multiple of 10: GIF stores delays in hundredths of a second, so Gif divides it by
// 10, while WebP takes the milliseconds as they are.
constexpr int FrameMilliseconds = 100;

/// One frame as red, green, blue bytes.
struct Frame {
  int width, height;
  std::vector<uint8_t> rgb;
};

// Takes each pixel's bits 16 to 23 as red, 8 to 15 as green and 0 to 7 as blue, dropping the top
// byte: 0xFF102030 becomes 0x10, 0x20, 0x30.
Frame RgbOf(const Canvas& _canvas) {
  Frame frame{_canvas.Width(), _canvas.Height(), {}};
  frame.rgb.reserve(_canvas.Pixels().size() * 3);
  for (uint32_t pixel : _canvas.Pixels())
    for (int shift : {16, 8, 0}) frame.rgb.push_back(static_cast<uint8_t>(pixel >> shift));
  return frame;
}

// Both vectors hold the same pictures in the same order: the canvases feed the simulator's
// encoder, the bytes feed the other two and serve as the reference for the error.
struct DrawnFrames {
  std::vector<Canvas> canvases;
  std::vector<Frame> rgb;
};

/// The dam break's top views, drawn once per process.
const DrawnFrames& Drawn() {
  // The world lives only inside this initialiser, so just the pictures remain afterwards and the
  // shared engine may be replaced.
  static const DrawnFrames frames = [] {
    simulator::Scenario scenario = simulator::ResolveScenario("dam-break");
    world::World world(EngineFor(Implementation::Library, 1));
    simulator::BuildWorld(scenario, world);
    simulator::StoredWorldView view(world);
    // Section and scales are settled once, before the first step, so a colour means the same in
    // each frame and frames differ only where the drawing does.
    simulator::SectionPlane section = scenario.section.value_or(simulator::MiddleSection(view));
    simulator::PictureScales scales = simulator::RunScales(view, section, std::nullopt);
    DrawnFrames drawn;
    for (int64_t step = 0; step <= scenario.steps; ++step) {
      // Step 0 is drawn before the world moves, so the first frame shows the world as built.
      if (step > 0) world.Step();
      if (step % FrameSteps != 0) continue;
      drawn.canvases.push_back(
          simulator::DrawTopView(view, {scenario.name, "step " + std::to_string(step)}, section, scales));
      drawn.rgb.push_back(RgbOf(drawn.canvases.back()));
    }
    return drawn;
  }();
  return frames;
}

const std::vector<Frame>& DamBreakFrames() { return Drawn().rgb; }

/// Squared differences summed over every byte of every frame, and their count.
struct Error {
  double squared = 0;
  double bytes = 0;
  // _stride is the number of bytes per shown pixel, 4 for the WebP decoder's RGBA and 3 for Gif's
  // RGB. Only the first three are compared, so alpha adds neither to the sum nor to the count.
  void Add(const uint8_t* _shown, const Frame& _drawn, int _stride) {
    for (size_t pixel = 0; pixel < _drawn.rgb.size() / 3; ++pixel)
      for (size_t channel = 0; channel < 3; ++channel) {
        double difference = static_cast<double>(_shown[pixel * _stride + channel]) - _drawn.rgb[pixel * 3 + channel];
        squared += difference * difference;
      }
    bytes += static_cast<double>(_drawn.rgb.size());
  }
  // bytes / squared is the inverse of the mean squared error: if each byte were off by 1, the
  // result would be 10 * log10(65025), about 48.1 dB. The zero case is taken first because it
  // would divide by zero.
  double Psnr() const { return squared == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * bytes / squared); }
};

void Report(benchmark::State& _state, size_t _bytes, const Error& _error) {
  _state.counters["bytes"] = static_cast<double>(_bytes);
  _state.counters["psnr_db"] = _error.Psnr();
  _state.counters["frames"] = static_cast<double>(DamBreakFrames().size());
}

/// What a viewer sees, decoded from an animated WebP, against the frames drawn.
Error WebpError(const WebPData& _data) {
  WebPAnimDecoderOptions options;
  WebPAnimDecoderOptionsInit(&options);
  options.color_mode = MODE_RGBA;
  WebPAnimDecoder* decoder = WebPAnimDecoderNew(&_data, &options);
  Error error;
  uint8_t* shown = nullptr;
  int end = 0;
  // Pairs decoded and drawn frames by position, so the file must hold one frame for each drawn
  // one. The decoder owns the full-canvas buffer behind shown and reuses it, hence the comparison
  // before the next call.
  for (const Frame& frame : DamBreakFrames())
    if (WebPAnimDecoderGetNext(decoder, &shown, &end)) error.Add(shown, frame, 4);
  WebPAnimDecoderDelete(decoder);
  return error;
}

void WebpLossless(benchmark::State& _state) {
  std::filesystem::path path = std::filesystem::temp_directory_path() / "voxelwater-bench-animation.webp";
  for (auto _ : _state) {
    // The simulator's own encoder.
    simulator::Animation animation(FrameMilliseconds, FrameMilliseconds);
    for (const Canvas& canvas : Drawn().canvases) animation.Add(canvas);
    animation.Save(path);
  }
  std::ifstream file(path, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  Report(_state, bytes.size(), WebpError({bytes.data(), bytes.size()}));
}

void WebpLossy(benchmark::State& _state) {
  const std::vector<Frame>& frames = DamBreakFrames();
  WebPData data;
  // Makes the first WebPDataClear in the loop harmless; later passes free the preceding result
  // there.
  WebPDataInit(&data);
  for (auto _ : _state) {
    WebPDataClear(&data);
    WebPAnimEncoderOptions options;
    WebPAnimEncoderOptionsInit(&options);
    WebPAnimEncoder* encoder = WebPAnimEncoderNew(frames[0].width, frames[0].height, &options);
    WebPConfig config;
    WebPConfigInit(&config);
    // WebPConfigInit leaves lossless off, so this quality, 75 or 90 from the registration below,
    // decides how much is lost.
    config.quality = static_cast<float>(_state.range(0));
    int timestamp = 0;
    for (const Frame& frame : frames) {
      WebPPicture picture;
      WebPPictureInit(&picture);
      picture.width = frame.width;
      picture.height = frame.height;
      // Set before the import, which then fills the ARGB buffer instead of converting to YUV.
      picture.use_argb = 1;
      WebPPictureImportRGB(&picture, frame.rgb.data(), frame.width * 3);
      WebPAnimEncoderAdd(encoder, &picture, timestamp, &config);
      WebPPictureFree(&picture);
      timestamp += FrameMilliseconds;
    }
    // The null frame marks the end, and its timestamp gives the last picture its duration: 51
    // frames end at 5100 ms.
    WebPAnimEncoderAdd(encoder, nullptr, timestamp, nullptr);
    WebPAnimEncoderAssemble(encoder, &data);
    WebPAnimEncoderDelete(encoder);
  }
  Report(_state, data.size, WebpError(data));
  WebPDataClear(&data);
}

// EGifOpen takes a plain function pointer, which cannot capture a local buffer, so the encoded
// file gathers here. Gif empties it before each pass.
std::vector<uint8_t> gifBytes;
int AppendGif(GifFileType*, const GifByteType* _bytes, int _count) {
  gifBytes.insert(gifBytes.end(), _bytes, _bytes + _count);
  // giflib takes a count other than the one requested as a failed write.
  return _count;
}

/// giflib's palette of 256 colours for the first, middle and last frames.
std::vector<GifColorType> RunPalette(const std::vector<Frame>& _frames) {
  std::vector<GifByteType> red, green, blue;
  for (size_t i : {size_t{0}, _frames.size() / 2, _frames.size() - 1})
    for (size_t pixel = 0; pixel < _frames[i].rgb.size() / 3; ++pixel) {
      red.push_back(_frames[i].rgb[pixel * 3]);
      green.push_back(_frames[i].rgb[pixel * 3 + 1]);
      blue.push_back(_frames[i].rgb[pixel * 3 + 2]);
    }
  std::vector<GifByteType> indices(red.size());
  std::vector<GifColorType> palette(256);
  // The quantizer overwrites this with the number of colours it found. The palette stays at 256
  // entries regardless, a power of two as GifMakeMapObject demands.
  int colors = 256;
  // The three frames pass as one picture three times as tall, so they must share the size of the
  // first.
  GifQuantizeBuffer(static_cast<unsigned>(_frames[0].width), static_cast<unsigned>(_frames[0].height * 3), &colors,
                    red.data(), green.data(), blue.data(), indices.data(), palette.data());
  return palette;
}

void Gif(benchmark::State& _state) {
  const std::vector<Frame>& frames = DamBreakFrames();
  int width = frames[0].width, height = frames[0].height;
  Error error;
  for (auto _ : _state) {
    std::vector<GifColorType> palette = RunPalette(frames);
    std::unordered_map<uint32_t, uint8_t> nearest;
    // Finds the palette entry at the smallest squared distance, scanning the palette only the
    // first time a colour appears; repeats come from the map.
    auto indexOf = [&](const uint8_t* _rgb) {
      uint32_t key = uint32_t{_rgb[0]} << 16 | uint32_t{_rgb[1]} << 8 | _rgb[2];
      auto [found, added] = nearest.try_emplace(key, 0);
      if (!added) return found->second;
      // Larger than the greatest possible distance, 3 * 255 * 255 = 195075, so the first entry
      // always replaces it. On a tie the lower index stays.
      long best = 1L << 40;
      for (size_t i = 0; i < palette.size(); ++i) {
        long r = palette[i].Red - _rgb[0], g = palette[i].Green - _rgb[1], b = palette[i].Blue - _rgb[2];
        if (r * r + g * g + b * b < best) {
          best = r * r + g * g + b * b;
          found->second = static_cast<uint8_t>(i);
        }
      }
      return found->second;
    };
    gifBytes.clear();
    error = {};
    int status = 0;
    GifFileType* gif = EGifOpen(nullptr, AppendGif, &status);
    // True selects GIF89a, the version that has the graphics control extension carrying the
    // delays.
    EGifSetGifVersion(gif, true);
    ColorMapObject* map = GifMakeMapObject(256, palette.data());
    EGifPutScreenDesc(gif, width, height, 8, 0, map);
    std::vector<uint8_t> previous, current(static_cast<size_t>(width) * height), shown(current.size() * 3);
    for (const Frame& frame : frames) {
      for (size_t pixel = 0; pixel < current.size(); ++pixel) current[pixel] = indexOf(&frame.rgb[pixel * 3]);
      // Starts as an empty box, with right and bottom exclusive. If only pixel (5, 7) changes, it
      // becomes left 5, top 7, right 6, bottom 8, a 1 x 1 image. An empty previous counts each
      // pixel as changed, so the first frame is whole.
      int left = width, top = height, right = 0, bottom = 0;
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
          if (previous.empty() || current[y * width + x] != previous[y * width + x]) {
            left = std::min(left, x), top = std::min(top, y);
            right = std::max(right, x + 1), bottom = std::max(bottom, y + 1);
          }
      // An unchanged frame still writes one pixel, so that it keeps its place and its delay in the
      // run.
      if (right == 0) left = top = 0, right = bottom = 1;
      // DISPOSE_DO_NOT leaves the earlier picture standing, which is what lets a frame carry only
      // its changed rectangle.
      GraphicsControlBlock control{DISPOSE_DO_NOT, false, FrameMilliseconds / 10, NO_TRANSPARENT_COLOR};
      GifByteType extension[4];
      EGifGCBToExtension(&control, extension);
      EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, extension);
      EGifPutImageDesc(gif, left, top, right - left, bottom - top, false, nullptr);
      for (int y = top; y < bottom; ++y) EGifPutLine(gif, &current[y * width + left], right - left);
      for (size_t pixel = 0; pixel < current.size(); ++pixel) {
        const GifColorType& color = palette[current[pixel]];
        // Relies on GifColorType being three bytes in the order red, green, blue.
        std::memcpy(&shown[pixel * 3], &color, 3);
      }
      error.Add(shown.data(), frame, 3);
      previous = current;
    }
    // Closing writes the trailer through AppendGif, so gifBytes is complete only after this.
    EGifCloseFile(gif, &status);
    // The screen descriptor took its own copy of the map, so this one is freed separately.
    GifFreeMapObject(map);
  }
  Report(_state, gifBytes.size(), error);
}

}  // namespace

BENCHMARK(Gif)->Name("AnimationFormat/dam_break/gif_one_palette")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(WebpLossless)->Name("AnimationFormat/dam_break/webp_lossless")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(WebpLossy)
    ->Name("AnimationFormat/dam_break/webp_lossy")
    ->Arg(75)
    ->Arg(90)
    ->ArgName("quality")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace voxelwater::bench
