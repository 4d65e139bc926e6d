// An animated WebP decoded back into its frames, for tests that check what a
// viewer would see.
#pragma once

#include <webp/demux.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace voxelwater::simulator {

struct DecodedFrame {
  int endMilliseconds;
  std::vector<uint32_t> pixels;  ///< 0x00RRGGBB, row by row
};

struct DecodedAnimation {
  int width = 0;
  int height = 0;
  int loops = -1;  ///< 0: for ever
  std::vector<DecodedFrame> frames;
};

/// An empty animation when the file is not one.
inline DecodedAnimation DecodeAnimation(const std::filesystem::path& _path) {
  std::ifstream file(_path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  WebPData data{bytes.data(), bytes.size()};
  WebPAnimDecoderOptions options;
  WebPAnimDecoderOptionsInit(&options);
  options.color_mode = MODE_BGRA;  // as 32-bit words on this machine: 0xAARRGGBB
  DecodedAnimation animation;
  WebPAnimDecoder* decoder = WebPAnimDecoderNew(&data, &options);
  if (decoder == nullptr) return animation;
  WebPAnimInfo info;
  WebPAnimDecoderGetInfo(decoder, &info);
  animation.width = static_cast<int>(info.canvas_width);
  animation.height = static_cast<int>(info.canvas_height);
  animation.loops = static_cast<int>(info.loop_count);
  uint8_t* canvas = nullptr;
  int end = 0;
  while (WebPAnimDecoderGetNext(decoder, &canvas, &end)) {
    const auto* words = reinterpret_cast<const uint32_t*>(canvas);
    DecodedFrame frame{end, {words, words + static_cast<size_t>(animation.width) * animation.height}};
    for (uint32_t& pixel : frame.pixels) pixel &= 0xFFFFFF;
    animation.frames.push_back(std::move(frame));
  }
  WebPAnimDecoderDelete(decoder);
  return animation;
}

}  // namespace voxelwater::simulator
