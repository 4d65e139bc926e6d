// Reads a PNG of any colour type as an 8-bit grayscale image (for heightmaps).
#pragma once

#include <filesystem>

#include "simulator/scenario.h"

namespace voxelwater::simulator {

/// The largest width and height accepted, to keep a stray photo from eating memory.
inline constexpr int32_t MaxImageSide = 4096;

/// Throws UserError with a reason (cannot open, not a PNG, too large).
GrayImage ReadGrayPng(const std::filesystem::path& _path);

}  // namespace voxelwater::simulator
