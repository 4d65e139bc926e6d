// Where a save lands: a world is only ever written over a regular file, so a
// save can never turn a device, a folder or a pipe into a file.
#pragma once

#include <filesystem>

namespace voxelwater::world {

/// The file a save to _path replaces: _path itself, or, when _path is a symbolic
/// link, the file at the end of its chain of links (which may not exist yet).
/// WorldFileError naming _path when that is a folder, a device or any other file
/// that is not a regular one, or when the links go round in a loop.
std::filesystem::path SaveTarget(const std::filesystem::path& _path);

}  // namespace voxelwater::world
