/*
 * Runs the caller's writer on a hidden temporary file and renames the result over the target only
 * after the writer has returned, so a writer that throws leaves the target as it was.
 */
#include "simulator/atomic_file.h"

#include <unistd.h>

#include "simulator/stop_signals.h"
#include "simulator/user_error.h"

namespace voxelwater::simulator {

void WriteAtomically(const std::filesystem::path& _path,
                     const std::function<void(const std::filesystem::path& _temporary)>& _write) {
  WriteInProgress writing;
  // The temporary sits in the target's own folder because a rename cannot cross file systems; the
  // process id keeps two running programs apart. For out/top.png in process 42 it is
  // out/.top.png.part-42.
  std::filesystem::path temporary =
      _path.parent_path() / ("." + _path.filename().string() + ".part-" + std::to_string(getpid()));
  std::error_code error;
  try {
    _write(temporary);
    std::filesystem::rename(temporary, _path, error);
  } catch (...) {
    std::filesystem::remove(temporary, error);
    throw;
  }
  if (error) {
    std::filesystem::remove(temporary, error);
    throw UserError("cannot write " + _path.string() + ": " + error.message());
  }
}

}  // namespace voxelwater::simulator
