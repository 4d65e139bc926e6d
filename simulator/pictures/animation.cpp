/*
 * Compresses canvases one by one into a lossless animated WebP and writes the assembled result to
 * a file. The first Add creates the encoder and fixes the size; each frame's start time follows
 * from the number of frames already added. Save ends the timeline, so it comes last and needs at
 * least one frame.
 */
#include "simulator/pictures/animation.h"

#include <webp/encode.h>

#include <bit>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

#include "simulator/atomic_file.h"
#include "simulator/user_error.h"

namespace voxelwater::simulator {

namespace {

// A canvas pixel is 0x00RRGGBB in native order: bytes B, G, R, X on this machine.
static_assert(std::endian::native == std::endian::little);

/// Lossless, at a middling effort: a tenth larger than the most effort gives,
/// in a third of the time, which matters when a run adds hundreds of frames.
WebPConfig FrameConfig() {
  WebPConfig config;
  if (!WebPConfigInit(&config)) throw std::logic_error("the WebP library does not match its headers");
  // In lossless mode quality sets how hard the encoder tries, not how true the colours are, so a
  // low value costs only size.
  config.lossless = 1;
  config.quality = 20;
  config.method = 1;
  return config;
}

/// Frees a WebPPicture however its import or encoding ends.
struct PictureGuard {
  // Copying is deleted because two guards would free the same pixel buffers.
  WebPPicture picture;
  PictureGuard() {
    if (!WebPPictureInit(&picture)) throw std::logic_error("the WebP library does not match its headers");
  }
  ~PictureGuard() { WebPPictureFree(&picture); }
  PictureGuard(const PictureGuard&) = delete;
  PictureGuard& operator=(const PictureGuard&) = delete;
};

}  // namespace

Animation::Animation(int _frameMilliseconds, int _lastMilliseconds)
    : frameMilliseconds(_frameMilliseconds), lastMilliseconds(_lastMilliseconds), encoder(nullptr, WebPAnimEncoderDelete) {}

void Animation::Add(const Canvas& _frame) {
  if (!encoder) {
    width = _frame.Width();
    height = _frame.Height();
    WebPAnimEncoderOptions options;
    if (!WebPAnimEncoderOptionsInit(&options)) throw std::logic_error("the WebP library does not match its headers");
    options.anim_params.loop_count = 0;
    encoder.reset(WebPAnimEncoderNew(width, height, &options));
    if (!encoder) throw UserError("cannot start an animation of " + std::to_string(width) + " x " +
                                  std::to_string(height) + " pixels: out of memory");
  }
  if (_frame.Width() != width || _frame.Height() != height)
    throw std::logic_error("an animation's frames must all have one size");
  // WebP times are int milliseconds. Keeping lastMilliseconds in reserve here means the end time
  // computed in Save fits too.
  if (frames * frameMilliseconds > std::numeric_limits<int>::max() - lastMilliseconds)
    throw UserError("an animation of more than " + std::to_string(frames) + " frames is longer than WebP can time");
  PictureGuard frame;
  // Keeps the import in ARGB; otherwise it would convert to YUV and lose exact colours.
  frame.picture.use_argb = 1;
  frame.picture.width = width;
  frame.picture.height = height;
  const auto* bytes = reinterpret_cast<const uint8_t*>(_frame.Pixels().data());
  WebPConfig config = FrameConfig();
  // The stride is in bytes, four to a pixel. The time passed is the frame's start: at 100 ms a
  // frame, the third starts at 200.
  if (!WebPPictureImportBGRX(&frame.picture, bytes, width * 4) ||
      !WebPAnimEncoderAdd(encoder.get(), &frame.picture, static_cast<int>(frames * frameMilliseconds), &config))
    throw UserError(std::string("cannot encode frame ") + std::to_string(frames + 1) +
                    " of an animation: " + WebPAnimEncoderGetError(encoder.get()));
  ++frames;
}

void Animation::Save(const std::filesystem::path& _path) {
  if (!encoder) throw std::logic_error("an animation needs a frame before it is saved");
  // Start of the last frame plus its own duration: 5 frames of 100 ms with a last one of 2000 end
  // at 2400.
  int end = static_cast<int>((frames - 1) * frameMilliseconds + lastMilliseconds);
  WebPData data;
  WebPDataInit(&data);
  // A null frame tells the encoder that no more follow, and its time gives the last frame its
  // duration.
  if (!WebPAnimEncoderAdd(encoder.get(), nullptr, end, nullptr) || !WebPAnimEncoderAssemble(encoder.get(), &data))
    throw UserError("cannot put together animation " + _path.string() + ": " + WebPAnimEncoderGetError(encoder.get()));
  std::unique_ptr<WebPData, decltype(&WebPDataClear)> owned(&data, WebPDataClear);
  WriteAtomically(_path, [&](const std::filesystem::path& _temporary) {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(_temporary.c_str(), "wb"), std::fclose);
    // Closing flushes buffered bytes, so a full disk may show only there. release() keeps the
    // deleter from closing the file a second time.
    if (!file || std::fwrite(data.bytes, 1, data.size, file.get()) != data.size || std::fclose(file.release()) != 0)
      throw UserError("cannot write animation " + _path.string());
  });
}

}  // namespace voxelwater::simulator
