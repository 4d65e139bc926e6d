// World files as a user might hand them over: whatever the bytes, World::Load either
// refuses them with a WorldFileError or returns a world that saves and loads back
// to the same digest and steps without failing.
//
// Random bytes almost never carry a matching checksum, so most inputs are taken
// as a payload and given a correct header first; an input whose first byte is odd
// goes to the loader as it is, header and all.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include <zlib.h>

#include "fuzz/fuzz_engine.h"
#include "world/world.h"

namespace voxelwater::fuzz {
namespace {

/// The world file's header: magic, format version, CRC-32 of the payload, payload length.
constexpr char Magic[8] = {'V', 'X', 'W', 'O', 'R', 'L', 'D', '\0'};
constexpr uint32_t FormatVersion = 1;
constexpr size_t HeaderBytes = 24;
/// Stepping a loaded world is for small ones; large ones are only loaded and saved.
constexpr size_t MostChunksStepped = 4;

std::vector<uint8_t> WithHeader(std::span<const uint8_t> _payload) {
  std::vector<uint8_t> file(HeaderBytes);
  uint32_t checksum = static_cast<uint32_t>(crc32_z(crc32_z(0, nullptr, 0), _payload.data(), _payload.size()));
  uint64_t length = _payload.size();
  memcpy(file.data(), Magic, sizeof(Magic));
  memcpy(file.data() + 8, &FormatVersion, 4);
  memcpy(file.data() + 12, &checksum, 4);
  memcpy(file.data() + 16, &length, 8);
  file.insert(file.end(), _payload.begin(), _payload.end());
  return file;
}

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

const std::filesystem::path& Folder() {
  static const TemporaryFolder folder;
  return folder.Path();
}

void Write(const std::filesystem::path& _path, std::span<const uint8_t> _bytes) {
  std::ofstream file(_path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(_bytes.data()), static_cast<std::streamsize>(_bytes.size()));
  if (!file) Fault("cannot write " + _path.string());
}

void CheckLoadedWorld(world::World& _world) {
  const std::filesystem::path resaved = Folder() / "resaved.vxworld";
  _world.Save(resaved);
  if (world::World::Load(FuzzEngine(), resaved).Digest() != _world.Digest())
    Fault("a loaded world saved and loaded again has another digest");
  if (_world.ChunkKeys().size() > MostChunksStepped) return;
  for (int32_t step = 0; step < 2; ++step) {
    world::StepReport report = _world.Step();
    if (!report.Succeeded()) Fault("a loaded world failed to step: " + report.failure->message);
  }
}

}  // namespace
}  // namespace voxelwater::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* _data, size_t _size) {
  using namespace voxelwater;
  std::span<const uint8_t> input(_data, _size);
  const std::filesystem::path path = fuzz::Folder() / "input.vxworld";
  if (!input.empty() && input[0] % 2 == 1)
    fuzz::Write(path, input.subspan(1));
  else
    fuzz::Write(path, fuzz::WithHeader(input.empty() ? input : input.subspan(1)));
  try {
    world::World world = world::World::Load(fuzz::FuzzEngine(), path);
    fuzz::CheckLoadedWorld(world);
  } catch (const world::WorldFileError&) {
  }
  return 0;
}
