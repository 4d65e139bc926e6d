// What the fuzz targets require of one input, kept in one place: the targets run
// these checks on every input they make, and the test suite replays the seed
// corpora through them in every build, so an input that once found a fault keeps
// guarding against it under gcc and the sanitizers too. Each returns the fault,
// described, or nothing; an exception other than the refusal a loader owes its
// caller is a fault too, and is left to propagate.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "capi/voxelwater_world.h"
#include "engine/engine.h"

namespace voxelwater::reliability {

/// The input decoded into a small world (DecodeRecipe) and stepped in both builds
/// on one worker and on several, and beside the plain rules (FindFault); also a
/// fault: blocks left behind.
std::optional<std::string> CheckWorldSteps(engine::Engine& _engine, std::span<const uint8_t> _input);

/// The input as a world file in _folder: refused with WorldFileError, or a world
/// that saves and loads back to the same digest and, when small, steps twice. An
/// input whose first byte is even is the payload behind a correct header, so that
/// mutations get past the checksum; an odd one is the whole file after that byte.
std::optional<std::string> CheckWorldFile(engine::Engine& _engine, std::span<const uint8_t> _input,
                                          const std::filesystem::path& _folder);

/// The input framed as for CheckWorldFile, handed to the C API's memory load into
/// _world: refused with VOXELWATER_WORLD_FILE_ERROR leaving _world as it was, or
/// a world whose saved bytes load back to the same digest and, when small, step twice.
std::optional<std::string> CheckWorldBytesThroughCApi(voxelwater_world* _world, std::span<const uint8_t> _input);

/// The input as a scenario file: refused with UserError, or a scenario that, when it
/// has at most four chunks, builds into a world that steps twice with its rain.
std::optional<std::string> CheckScenarioFile(engine::Engine& _engine, std::span<const uint8_t> _input);

/// The input as the JSON body of the viewer's three JSON routes: each parser refuses
/// it with a RequestError naming a field, or returns a request whose every value lies
/// in its range for a world of 4 x 4 chunks and 4 workers; and a refusal's JSON,
/// which may quote the input, is written without failing.
std::optional<std::string> CheckViewerRequest(std::span<const uint8_t> _input);

}  // namespace voxelwater::reliability
