/*
 * Decodes a PNG through libpng's simplified interface into one gray byte per pixel. The steps
 * depend on their order: open the file, read the header, check the size, choose the output format,
 * then size the buffer and decode. A failure to open, read or accept the image leaves as a
 * UserError that names the path.
 */
#include "simulator/gray_png.h"

#include <png.h>

#include <memory>
#include <optional>

#include "simulator/user_error.h"
#include "world/input_file.h"

namespace voxelwater::simulator {

GrayImage ReadGrayPng(const std::filesystem::path& _path) {
  // Optional, so the opening can sit inside the try while the stream stays open until the pixels
  // are decoded.
  std::optional<world::InputFile> file;
  try {
    file.emplace(_path);
  } catch (const world::InputFileError& error) {
    throw UserError("cannot read " + _path.string() + " as a PNG image: " + error.what());
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // Frees libpng's state on every way out, throws included; declared after file, it runs before
  // the stream closes.
  std::unique_ptr<png_image, decltype(&png_image_free)> guard(&image, png_image_free);
  // The image's size is checked from its header, before a pixel is decoded.
  if (png_image_begin_read_from_stdio(&image, file->Stream()) == 0)
    throw UserError("cannot read " + _path.string() + " as a PNG image: " + image.message);
  if (image.width == 0 || image.height == 0 || image.width > MaxImageSide || image.height > MaxImageSide)
    throw UserError(_path.string() + " is " + std::to_string(image.width) + " x " + std::to_string(image.height) +
                    " pixels; a heightmap must be 1 to " + std::to_string(MaxImageSide) + " pixels on each side");
  // Set between the header and the pixels, this makes libpng convert colour and 16-bit images to
  // 8-bit gray.
  image.format = PNG_FORMAT_GRAY;
  GrayImage gray{static_cast<int32_t>(image.width), static_cast<int32_t>(image.height), {}};
  // The size macro reads the format set above. The bytes start at zero, and with no background
  // given libpng composes transparent pixels onto them, so they come out black.
  gray.pixels.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, gray.pixels.data(), 0, nullptr) == 0)
    throw UserError("cannot read " + _path.string() + " as a PNG image: " + image.message);
  return gray;
}

}  // namespace voxelwater::simulator
