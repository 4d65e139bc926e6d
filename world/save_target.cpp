/*
 * Follows a path's symbolic links one at a time until it reaches a regular file or a name that
 * nothing occupies, and returns that path. Anything else ends in a WorldFileError. It only
 * inspects and creates nothing.
 */
#include "world/save_target.h"

#include "world/world_error.h"

namespace voxelwater::world {

namespace {

/// As many links as the kernel follows before it gives up (ELOOP).
constexpr int MaxLinks = 40;

std::string KindOf(std::filesystem::file_type _type) {
  switch (_type) {
    case std::filesystem::file_type::directory:
      return "a folder";
    case std::filesystem::file_type::character:
    case std::filesystem::file_type::block:
      return "a device";
    case std::filesystem::file_type::fifo:
      return "a named pipe";
    case std::filesystem::file_type::socket:
      return "a socket";
    default:
      return "not a regular file";
  }
}

}  // namespace

std::filesystem::path SaveTarget(const std::filesystem::path& _path) {
  auto refuse = [&](const std::string& _why) {
    throw WorldFileError("cannot save world to " + _path.string() + ": " + _why);
  };
  std::filesystem::path target = _path;
  for (int links = 0;; ++links) {
    std::error_code error;
    std::filesystem::file_status status = std::filesystem::symlink_status(target, error);
    // Tested before the error code, which may also be set for a missing file; the other order
    // could refuse a save to a new name.
    if (status.type() == std::filesystem::file_type::not_found) return target;
    if (error) refuse(error.message());
    if (status.type() == std::filesystem::file_type::regular) return target;
    if (status.type() != std::filesystem::file_type::symlink) {
      std::string through = target == _path ? "" : " (the link's target " + target.string() + ")";
      refuse("it is " + KindOf(status.type()) + through + "; name a regular file");
    }
    // Forty links may be followed; a forty-first is refused, which also ends a cycle.
    if (links == MaxLinks) refuse("its symbolic links go round in a loop");
    std::filesystem::path next = std::filesystem::read_symlink(target, error);
    if (error) refuse(error.message());
    // A relative link counts from the folder that holds it: /a/w pointing to ../b/w becomes
    // /a/../b/w.
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
}

}  // namespace voxelwater::world
