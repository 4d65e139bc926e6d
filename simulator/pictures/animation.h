// Animation: pictures of one size played one after another, written as an
// animated WebP. Lossless WebP keeps the pictures' colours exactly and packs
// their large even areas, and the little that changes between frames, far
// smaller than GIF's 256 colours can (docs/pictures.md has the figures).
#pragma once

#include <webp/mux.h>

#include <filesystem>
#include <memory>

#include "simulator/pictures/picture_canvas.h"

namespace voxelwater::simulator {

class Animation {
 public:
  /// Each frame shows for _frameMilliseconds; the last one for _lastMilliseconds,
  /// so the end can be seen before the animation starts again.
  Animation(int _frameMilliseconds, int _lastMilliseconds);

  /// Encodes _frame at once, so only the compressed frames are kept. Every frame
  /// must have the first one's size. Throws UserError when encoding fails.
  void Add(const Canvas& _frame);
  int64_t Frames() const { return frames; }

  /// Writes the animation beside _path, then renames it into place; it loops for ever.
  /// Throws UserError.
  void Save(const std::filesystem::path& _path);

 private:
  int frameMilliseconds;
  int lastMilliseconds;
  std::unique_ptr<WebPAnimEncoder, decltype(&WebPAnimEncoderDelete)> encoder;
  int width = 0;
  int height = 0;
  int64_t frames = 0;
};

}  // namespace voxelwater::simulator
