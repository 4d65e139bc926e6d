#include "simulator/output_folder.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "simulator/user_error.h"

namespace voxelwater::simulator {

namespace {

/// Whether a file can be made in _folder, by making and removing one.
bool CanWriteIn(const std::filesystem::path& _folder) {
  std::string probe = (_folder / ".voxelwater-probe-XXXXXX").string();
  int descriptor = mkstemp(probe.data());
  if (descriptor < 0) return false;
  close(descriptor);
  unlink(probe.c_str());
  return true;
}

}  // namespace

OutputFolder::OutputFolder(std::filesystem::path _path) : path(std::move(_path)) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error || !std::filesystem::is_directory(path))
    throw UserError("cannot create output folder " + path.string() + ": " +
                    (error ? error.message() : "a file of that name is in the way") + "; choose another --out");
  if (!CanWriteIn(path))
    throw UserError("cannot write into output folder " + path.string() + ": " + std::strerror(errno) +
                    "; choose another --out");
}

void RequireWritableFolderOf(const std::filesystem::path& _file, const std::string& _what) {
  std::filesystem::path folder = _file.parent_path().empty() ? "." : _file.parent_path();
  if (!std::filesystem::is_directory(folder))
    throw UserError("cannot write " + _what + " " + _file.string() + ": folder " + folder.string() + " does not exist");
  if (!CanWriteIn(folder))
    throw UserError("cannot write " + _what + " " + _file.string() + ": " + std::strerror(errno));
}

}  // namespace voxelwater::simulator
