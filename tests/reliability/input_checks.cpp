// The three input checks, and the world file's header as the fuzzer rebuilds it.
#include "tests/reliability/input_checks.h"

#include <cstring>
#include <fstream>
#include <functional>
#include <vector>

#include <zlib.h>

#include "simulator/scenario_file.h"
#include "simulator/scenario_world.h"
#include "simulator/user_error.h"
#include "tests/reliability/setting_comparison.h"
#include "world/world.h"

namespace voxelwater::reliability {
namespace {

/// The world file's header: magic, format version, CRC-32 of the payload, payload length.
constexpr char WorldMagic[8] = {'V', 'X', 'W', 'O', 'R', 'L', 'D', '\0'};
constexpr uint32_t WorldFormatVersion = 1;
constexpr size_t WorldHeaderBytes = 24;

/// Stepping is for small worlds; larger ones are only loaded or built.
constexpr size_t MostChunksStepped = 4;
constexpr int32_t StepsOfALoadedWorld = 2;

std::vector<uint8_t> WithWorldHeader(std::span<const uint8_t> _payload) {
  std::vector<uint8_t> file(WorldHeaderBytes);
  uint32_t checksum = static_cast<uint32_t>(crc32_z(crc32_z(0, nullptr, 0), _payload.data(), _payload.size()));
  uint64_t length = _payload.size();
  memcpy(file.data(), WorldMagic, sizeof(WorldMagic));
  memcpy(file.data() + 8, &WorldFormatVersion, 4);
  memcpy(file.data() + 12, &checksum, 4);
  memcpy(file.data() + 16, &length, 8);
  file.insert(file.end(), _payload.begin(), _payload.end());
  return file;
}

std::optional<std::string> Write(const std::filesystem::path& _path, std::span<const uint8_t> _bytes) {
  std::ofstream file(_path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(_bytes.data()), static_cast<std::streamsize>(_bytes.size()));
  if (!file) return "cannot write " + _path.string();
  return std::nullopt;
}

/// Steps a world a few times; the first failure, described.
std::optional<std::string> StepTwice(world::World& _world, const std::function<void()>& _beforeEachStep) {
  for (int32_t step = 0; step < StepsOfALoadedWorld; ++step) {
    _beforeEachStep();
    world::StepReport report = _world.Step();
    if (!report.Succeeded()) return "the world failed to step: " + report.failure->message;
  }
  return std::nullopt;
}

std::optional<std::string> CheckLoadedWorld(engine::Engine& _engine, world::World& _world,
                                            const std::filesystem::path& _folder) {
  const std::filesystem::path resaved = _folder / "resaved.vxworld";
  _world.Save(resaved);
  if (world::World::Load(_engine, resaved).Digest() != _world.Digest())
    return "a loaded world saved and loaded again has another digest";
  if (_world.ChunkKeys().size() > MostChunksStepped) return std::nullopt;
  return StepTwice(_world, [] {});
}

}  // namespace

std::optional<std::string> CheckWorldSteps(engine::Engine& _engine, std::span<const uint8_t> _input) {
  static constexpr RunSetting Settings[] = {{0, 1}, {1, 3}, {0, 4}, {1, 1}};
  const int64_t liveBefore = _engine.LiveAllocations();
  WorldRecipe recipe = DecodeRecipe(_input);
  if (std::optional<std::string> fault = FindFault(_engine, recipe, Settings))
    return *fault + "\n" + DescribeRecipe(recipe);
  if (_engine.LiveAllocations() != liveBefore) return "the worlds left engine blocks behind";
  return std::nullopt;
}

std::optional<std::string> CheckWorldFile(engine::Engine& _engine, std::span<const uint8_t> _input,
                                          const std::filesystem::path& _folder) {
  const std::filesystem::path path = _folder / "input.vxworld";
  std::span<const uint8_t> rest = _input.empty() ? _input : _input.subspan(1);
  bool whole = !_input.empty() && _input[0] % 2 == 1;
  if (std::optional<std::string> fault = whole ? Write(path, rest) : Write(path, WithWorldHeader(rest))) return fault;
  try {
    world::World world = world::World::Load(_engine, path);
    return CheckLoadedWorld(_engine, world, _folder);
  } catch (const world::WorldFileError&) {
    return std::nullopt;
  }
}

std::optional<std::string> CheckScenarioFile(engine::Engine& _engine, std::span<const uint8_t> _input) {
  simulator::ScenarioSource source{std::string(reinterpret_cast<const char*>(_input.data()), _input.size()),
                                   "fuzzed.toml", "fuzzed", std::nullopt};
  simulator::Scenario scenario;
  try {
    scenario = simulator::ParseScenario(source);
  } catch (const simulator::UserError&) {
    return std::nullopt;
  }
  if (static_cast<size_t>(scenario.chunksX) * static_cast<size_t>(scenario.chunksZ) > MostChunksStepped)
    return std::nullopt;
  world::World world(_engine);
  simulator::BuildWorld(scenario, world);
  std::optional<simulator::RainMaker> rain;
  if (scenario.rain) rain.emplace(*scenario.rain, simulator::DefaultRainHeight(scenario));
  return StepTwice(world, [&] {
    if (rain) rain->Drop(world);
  });
}

}  // namespace voxelwater::reliability
