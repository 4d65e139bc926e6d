// Starting the engine and moving worlds to and from files, with failures turned
// into messages that say what to do.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "engine/engine.h"
#include "world/world.h"

namespace voxelwater::simulator {

/// _build: "auto", "baseline" or "wide"; _threads 0: one worker per hardware thread.
std::unique_ptr<engine::Engine> StartEngine(int32_t _threads, const std::string& _build);
/// The name of an engine's selected build.
std::string BuildName(int32_t _selectedBuild);

world::World LoadWorld(engine::Engine& _engine, const std::filesystem::path& _path);
void SaveWorld(const world::World& _world, const std::filesystem::path& _path);
/// Refuses (UserError), before a run spends time on it, a path a world could not
/// be saved to: a folder, a device or another special file, or a file (at the end
/// of its symbolic links) in a folder that is missing or cannot be written.
void RequireSavable(const std::filesystem::path& _path);

}  // namespace voxelwater::simulator
