// Writes a file under a temporary name beside it and renames it into place, so
// a reader never sees half a picture or half a saved world, even after a crash.
#pragma once

#include <filesystem>
#include <functional>

namespace voxelwater::simulator {

/// _write fills the temporary path it is given; on any exception the temporary
/// file is removed and the exception passes on. A stop signal waits for it. Throws UserError when the rename fails.
void WriteAtomically(const std::filesystem::path& _path,
                     const std::function<void(const std::filesystem::path& _temporary)>& _write);

}  // namespace voxelwater::simulator
