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

/// _folder without "." or ".." steps or a trailing separator, so that its parents can be walked.
std::filesystem::path Plain(const std::filesystem::path& _folder) {
  std::filesystem::path plain = _folder.lexically_normal();
  return plain.has_filename() ? plain : plain.parent_path();
}

/// The outermost of _folder and its parents that does not exist yet; empty when _folder exists.
std::filesystem::path OutermostMissing(const std::filesystem::path& _folder) {
  std::filesystem::path missing;
  std::error_code error;
  for (std::filesystem::path at = Plain(_folder); !at.empty() && !std::filesystem::exists(at, error) && !error;
       at = at.parent_path()) {
    missing = at;
    if (at == at.parent_path()) break;
  }
  return missing;
}

}  // namespace

OutputFolder::OutputFolder(std::filesystem::path _path)
    : path(std::move(_path)), outermostCreated(OutermostMissing(path)) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error || !std::filesystem::is_directory(path))
    throw UserError("cannot create output folder " + path.string() + ": " +
                    (error ? error.message() : "a file of that name is in the way") + "; choose another --out");
  if (!CanWriteIn(path))
    throw UserError("cannot write into output folder " + path.string() + ": " + std::strerror(errno) +
                    "; choose another --out");
}

OutputFolder::~OutputFolder() {
  if (outermostCreated.empty()) return;
  std::error_code error;
  // remove() takes only empty folders, so nothing written is ever lost here.
  for (std::filesystem::path at = Plain(path); std::filesystem::remove(at, error) && at != outermostCreated;)
    at = at.parent_path();
}

void RequireWritableFolderOf(const std::filesystem::path& _file, const std::string& _what) {
  std::filesystem::path folder = _file.parent_path().empty() ? "." : _file.parent_path();
  if (!std::filesystem::is_directory(folder))
    throw UserError("cannot write " + _what + " " + _file.string() + ": folder " + folder.string() + " does not exist");
  if (!CanWriteIn(folder))
    throw UserError("cannot write " + _what + " " + _file.string() + ": " + std::strerror(errno));
}

}  // namespace voxelwater::simulator
