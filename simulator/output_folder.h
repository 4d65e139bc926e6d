// OutputFolder: the one folder a run writes its pictures into, created and
// checked before any work starts so a long run never fails at the end.
#pragma once

#include <filesystem>
#include <string>

namespace voxelwater::simulator {

class OutputFolder {
 public:
  /// Creates the folder and its parents; UserError when it cannot be made or written.
  explicit OutputFolder(std::filesystem::path _path);
  /// Removes again the folders it created if nothing was written into them, so a
  /// command that refuses its input leaves no empty folder behind.
  ~OutputFolder();
  OutputFolder(const OutputFolder&) = delete;
  OutputFolder& operator=(const OutputFolder&) = delete;
  /// A file in the folder; _name is the program's own, never taken from input.
  std::filesystem::path File(const std::string& _name) const { return path / _name; }

 private:
  std::filesystem::path path;
  std::filesystem::path outermostCreated;  ///< empty when the folder was there already
};

/// Refuses (UserError) a file path whose folder does not exist or cannot be
/// written, before a run spends time on a result it could not save.
void RequireWritableFolderOf(const std::filesystem::path& _file, const std::string& _what);

}  // namespace voxelwater::simulator
