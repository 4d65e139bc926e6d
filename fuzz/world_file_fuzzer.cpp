// World files as a user might hand them over: whatever the bytes, World::Load either
// refuses them with a WorldFileError or returns a world that saves and loads back
// to the same digest and steps without failing (CheckWorldFile), and the C API's
// memory load does the same through its own status (CheckWorldBytesThroughCApi).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_engine.h"
#include "tests/reliability/input_checks.h"

namespace voxelwater::fuzz {
namespace {

/// A folder of this process's own for the file under test and its re-save, removed at exit.
class TemporaryFolder {
 public:
  TemporaryFolder() : path_(std::filesystem::temp_directory_path() / ("world_file_fuzzer." + std::to_string(getpid()))) {
    std::filesystem::create_directories(path_);
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace
}  // namespace voxelwater::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* _data, size_t _size) {
  using namespace voxelwater;
  static const fuzz::TemporaryFolder folder;
  if (std::optional<std::string> fault = reliability::CheckWorldFile(fuzz::FuzzEngine(), {_data, _size}, folder.Path()))
    fuzz::Fault(*fault);
  if (std::optional<std::string> fault = reliability::CheckWorldBytesThroughCApi(fuzz::FuzzWorld(), {_data, _size}))
    fuzz::Fault(*fault);
  return 0;
}
