// The four input checks, and the world file's header as the fuzzer rebuilds it.
#include "tests/reliability/input_checks.h"

#include <cstring>
#include <fstream>
#include <functional>
#include <vector>

#include <zlib.h>

#include "simulator/scenario_file.h"
#include "simulator/scenario_world.h"
#include "simulator/user_error.h"
#include "simulator/viewer/viewer_requests.h"
#include "tests/reliability/setting_comparison.h"
#include "world/world.h"

namespace voxelwater::reliability {
namespace {

/// The world file's header: magic, format version, CRC-32 of the payload, payload length.
constexpr char WorldMagic[8] = {'V', 'X', 'W', 'O', 'R', 'L', 'D', '\0'};
constexpr uint32_t WorldFormatVersion = 1;
// The sum of the fields as WithWorldHeader lays them out: 8 bytes of magic, 4 of version, 4 of
// checksum and 8 of length. The payload starts right behind them, so a change to a field has to
// change this and the offsets together.
constexpr size_t WorldHeaderBytes = 24;

/// Stepping is for small worlds; larger ones are only loaded or built.
constexpr size_t MostChunksStepped = 4;
// Shared by the world file, C API and scenario checks. A second step also runs the rules on what
// the first one left behind, not just on the input.
constexpr int32_t StepsOfALoadedWorld = 2;

// Starts from a zeroed header, fills in the four fields at fixed offsets and appends the payload.
// Checksum and length are taken from the payload itself, so they agree with it whatever the input
// holds. An empty payload gives a file of 24 bytes with length 0.
std::vector<uint8_t> WithWorldHeader(std::span<const uint8_t> _payload) {
  std::vector<uint8_t> file(WorldHeaderBytes);
  // The inner call with a null buffer returns zlib's starting value, from which the outer call
  // goes on over the payload.
  uint32_t checksum = static_cast<uint32_t>(crc32_z(crc32_z(0, nullptr, 0), _payload.data(), _payload.size()));
  uint64_t length = _payload.size();
  memcpy(file.data(), WorldMagic, sizeof(WorldMagic));
  // Version, checksum and length are copied as they lie in memory, so in the byte order of the
  // machine.
  memcpy(file.data() + 8, &WorldFormatVersion, 4);
  memcpy(file.data() + 12, &checksum, 4);
  memcpy(file.data() + 16, &length, 8);
  file.insert(file.end(), _payload.begin(), _payload.end());
  return file;
}

// Truncates, since every input goes to the same name and a longer earlier one would otherwise
// leave its tail behind the new bytes. A file that could not be opened leaves the stream failed,
// so the one test after the write reports that too.
std::optional<std::string> Write(const std::filesystem::path& _path, std::span<const uint8_t> _bytes) {
  std::ofstream file(_path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(_bytes.data()), static_cast<std::streamsize>(_bytes.size()));
  if (!file) return "cannot write " + _path.string();
  return std::nullopt;
}

/// Steps a world a few times; the first failure, described.
std::optional<std::string> StepTwice(world::World& _world, const std::function<void()>& _beforeEachStep) {
  for (int32_t step = 0; step < StepsOfALoadedWorld; ++step) {
    // Runs ahead of the step so that what it adds to the world, such as rain, is part of that same
    // step.
    _beforeEachStep();
    world::StepReport report = _world.Step();
    if (!report.Succeeded()) return "the world failed to step: " + report.failure->message;
  }
  return std::nullopt;
}

// Compares digests before any step is taken, while the world is still exactly what the file gave.
std::optional<std::string> CheckLoadedWorld(engine::Engine& _engine, world::World& _world,
                                            const std::filesystem::path& _folder) {
  const std::filesystem::path resaved = _folder / "resaved.vxworld";
  _world.Save(resaved);
  if (world::World::Load(_engine, resaved).Digest() != _world.Digest())
    return "a loaded world saved and loaded again has another digest";
  // Comes after the round trip, so worlds of more than four chunks still have their digests
  // compared and miss only the stepping.
  if (_world.ChunkKeys().size() > MostChunksStepped) return std::nullopt;
  return StepTwice(_world, [] {});
}

}  // namespace

std::optional<std::string> CheckWorldSteps(engine::Engine& _engine, std::span<const uint8_t> _input) {
  // Each pair is a build and a worker count. FindFault takes the first one it can run as the
  // reference, here build 0 on one worker, and compares the others with it after every step; a
  // build the processor lacks is passed over.
  static constexpr RunSetting Settings[] = {{0, 1}, {1, 3}, {0, 4}, {1, 1}};
  const int64_t liveBefore = _engine.LiveAllocations();
  WorldRecipe recipe = DecodeRecipe(_input);
  if (std::optional<std::string> fault = FindFault(_engine, recipe, Settings))
    return *fault + "\n" + DescribeRecipe(recipe);
  // FindFault's worlds are gone once it returns, so the count must be back at its value from
  // before the first of them.
  if (_engine.LiveAllocations() != liveBefore) return "the worlds left engine blocks behind";
  return std::nullopt;
}

std::optional<std::string> CheckWorldFile(engine::Engine& _engine, std::span<const uint8_t> _input,
                                          const std::filesystem::path& _folder) {
  const std::filesystem::path path = _folder / "input.vxworld";
  std::span<const uint8_t> rest = _input.empty() ? _input : _input.subspan(1);
  // The low bit of the first byte chooses the framing: 3 means the rest is the whole file, 2 means
  // it is a payload that still needs a header. An empty input has no byte to read and counts as an
  // empty payload.
  bool whole = !_input.empty() && _input[0] % 2 == 1;
  // The vector from WithWorldHeader is a temporary that Write sees through a span; it lives until
  // the full expression ends, so past the call.
  if (std::optional<std::string> fault = whole ? Write(path, rest) : Write(path, WithWorldHeader(rest))) return fault;
  try {
    world::World world = world::World::Load(_engine, path);
    return CheckLoadedWorld(_engine, world, _folder);
  } catch (const world::WorldFileError&) {
    return std::nullopt;
  }
}

std::optional<std::string> CheckWorldBytesThroughCApi(voxelwater_world* _world, std::span<const uint8_t> _input) {
  std::span<const uint8_t> rest = _input.empty() ? _input : _input.subspan(1);
  bool whole = !_input.empty() && _input[0] % 2 == 1;
  std::vector<uint8_t> bytes = whole ? std::vector<uint8_t>(rest.begin(), rest.end()) : WithWorldHeader(rest);
  auto failed = [](const char* _call, voxelwater_world_status _status) {
    return std::string(_call) + " returned " + std::to_string(_status) + ": " + voxelwater_world_last_error();
  };
  uint64_t before = 0, after = 0;
  // The status itself is the condition here and in several calls below, which relies on
  // VOXELWATER_WORLD_OK being zero.
  if (voxelwater_world_status status = voxelwater_world_digest(_world, &before)) return failed("digest", status);
  voxelwater_world_status loaded = voxelwater_world_load_memory(_world, bytes.data(), bytes.size());
  if (loaded == VOXELWATER_WORLD_FILE_ERROR) {
    // The digest from before the load is the only record of the old world, so it has to be taken
    // before the bytes are handed over.
    if (voxelwater_world_digest(_world, &after) != VOXELWATER_WORLD_OK || after != before)
      return "a refused load changed the world";
    return std::nullopt;
  }
  if (loaded != VOXELWATER_WORLD_OK) return failed("load_memory", loaded);

  size_t size = 0, chunks = 0;
  // The first call passes no buffer and only learns the size; the second fills a buffer of that
  // size.
  if (voxelwater_world_status status = voxelwater_world_save_memory(_world, nullptr, 0, &size);
      status != VOXELWATER_WORLD_OK)
    return failed("save_memory asked for its size", status);
  std::vector<uint8_t> saved(size);
  if (voxelwater_world_status status = voxelwater_world_save_memory(_world, saved.data(), saved.size(), &size))
    return failed("save_memory", status);
  uint64_t loadedDigest = 0;
  voxelwater_world_digest(_world, &loadedDigest);
  // Loads over the same world the bytes were saved from, so loadedDigest must already be taken at
  // this point.
  if (voxelwater_world_status status = voxelwater_world_load_memory(_world, saved.data(), saved.size()))
    return failed("load_memory of the saved bytes", status);
  voxelwater_world_digest(_world, &after);
  if (after != loadedDigest) return "a loaded world saved and loaded again through the C API has another digest";
  voxelwater_world_chunks(_world, nullptr, 0, &chunks);
  if (chunks > MostChunksStepped) return std::nullopt;
  if (voxelwater_world_status status = voxelwater_world_step(_world, StepsOfALoadedWorld, nullptr))
    return failed("step", status);
  return std::nullopt;
}

std::optional<std::string> CheckScenarioFile(engine::Engine& _engine, std::span<const uint8_t> _input) {
  // Built with an explicit length, so zero bytes in the input stay in the text instead of ending
  // it.
  simulator::ScenarioSource source{std::string(reinterpret_cast<const char*>(_input.data()), _input.size()),
                                   "fuzzed.toml", "fuzzed", std::nullopt};
  simulator::Scenario scenario;
  try {
    scenario = simulator::ParseScenario(source);
  } catch (const simulator::UserError&) {
    return std::nullopt;
  }
  // Stands before the world is built, so a large scenario costs no more than its parsing: 2 x 2
  // chunks go on, 1 x 5 stop here. The casts make the product a size_t one.
  if (static_cast<size_t>(scenario.chunksX) * static_cast<size_t>(scenario.chunksZ) > MostChunksStepped)
    return std::nullopt;
  world::World world(_engine);
  simulator::BuildWorld(scenario, world);
  std::optional<simulator::RainMaker> rain;
  if (scenario.rain) rain.emplace(*scenario.rain, simulator::DefaultRainHeight(scenario));
  // One RainMaker serves both steps, and without rain in the scenario the hook does nothing.
  return StepTwice(world, [&] {
    if (rain) rain->Drop(world);
  });
}

namespace {

/// Why _parse's answer to _body is wrong, or none: it must refuse with a field named or pass _valid.
template <class Parse, class Valid>
std::optional<std::string> CheckParser(const char* _route, const nlohmann::json& _body, Parse&& _parse,
                                       Valid&& _valid) {
  // Exceptions other than RequestError are not caught and reach the caller. The dumped text is
  // thrown away: what counts is that writing it does not throw, which nlohmann's default handler
  // would do on invalid UTF-8.
  try {
    auto parsed = _parse(_body);
    if (!_valid(parsed)) return std::string(_route) + " accepted a value outside its range";
  } catch (const simulator::viewer::RequestError& error) {
    // A field may be called "" too, and is then named as it is.
    if (error.field.empty() && !_body.contains(""))
      return std::string(_route) + " refused without naming a field: " + error.what();
    // What the server sends back; a message may quote bytes that are not UTF-8.
    simulator::viewer::ErrorJson(error.field, error.what())
        .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> CheckViewerRequest(std::span<const uint8_t> _input) {
  using namespace simulator::viewer;
  nlohmann::json body;
  try {
    body = ParseBody(std::string(_input.begin(), _input.end()));
  } catch (const RequestError& error) {
    std::string text(_input.begin(), _input.end());
    // No parsed body exists to ask for an empty key, so the raw text is searched for a pair of
    // quotes instead.
    if (error.field.empty() && text.find("\"\"") == std::string::npos)
      return std::string("the body was refused without naming a field: ") + error.what();
    return std::nullopt;
  }
  if (!body.is_object()) return "ParseBody returned no object";
  constexpr int32_t Workers = 4;
  Snapshot snapshot;
  // Chunks 0 to 3 on both axes, which makes 64 columns each way, hence the coordinates 0 to 63
  // accepted by inWorld.
  snapshot.bounds = {0, 0, 3, 3};
  snapshot.engineWorkers = Workers;
  auto inWorld = [](int32_t _coordinate) { return 0 <= _coordinate && _coordinate < 64; };
  // An action has no range to leave, so only the refusals are tested on this route.
  if (auto fault = CheckParser("control", body, ParseControl, [](ControlAction) { return true; })) return fault;
  if (auto fault = CheckParser(
          "settings", body, [](const nlohmann::json& _b) { return ParseSettings(_b, Workers); },
          [](const Settings& _s) {
            // The first group asks whether a setting is present, not what it holds, so
            // stepsPerSecond given as 0 is enough. Values are read only once they are known to be
            // there.
            return (_s.stepsPerSecond || _s.workers || _s.pauseWhenSettled) && (!_s.workers || (*_s.workers >= 1 && *_s.workers <= Workers)) &&
                   (!_s.stepsPerSecond || (*_s.stepsPerSecond >= 0 && *_s.stepsPerSecond <= 10000));
          }))
    return fault;
  return CheckParser(
      "edit", body, [&](const nlohmann::json& _b) { return ParseEdit(_b, snapshot); },
      [&](const EditRequest& _e) {
        // Undo returns first because none of the place, radius or mass limits below are required
        // of it.
        if (_e.tool == EditTool::Undo) return true;
        bool disc = _e.tool == EditTool::Pour || _e.tool == EditTool::Remove || _e.tool == EditTool::Spring;
        int32_t mostMass = _e.amount == PourAmount::PerColumn ? world::MaxColumnMass : MaxCompressedMass;
        // The mass matters only when pouring an amount; pouring to a height and the other tools
        // leave it unchecked.
        bool mass = _e.tool != EditTool::Pour || _e.amount == PourAmount::ToHeight || (_e.mass >= 1 && _e.mass <= mostMass);
        // The second corner is checked only for tools that are not discs and shapes other than a
        // ball.
        bool to = disc || _e.shape == world::VoxelShape::Kind::Ball ||
                  (inWorld(_e.to.x) && inWorld(_e.to.z) && 0 <= _e.to.y && _e.to.y <= 255);
        return inWorld(_e.x) && inWorld(_e.z) && 0 <= _e.y && _e.y <= 255 && 0 <= _e.radius &&
               _e.radius <= (disc ? world::MaxDiscRadius : world::MaxEditRadius) && mass && to && (_e.faces & ~Solid) == 0;
      });
}

}  // namespace voxelwater::reliability
