/*
 * Wraps the engine's constructor and the world's load, save and save-path check so that their
 * typed exceptions reach the caller as UserError. StartEngine supplies the engine that LoadWorld
 * builds a world on. RequireSavable tests a path before the work, SaveWorld writes to it
 * afterwards. Exceptions of other types pass through unchanged.
 */
#include "simulator/engine_start.h"

#include "simulator/output_folder.h"
#include "simulator/stop_signals.h"
#include "simulator/user_error.h"
#include "world/save_target.h"

namespace voxelwater::simulator {

namespace {

// "auto" and any other unlisted text give -1, the number voxelwater_initialize_build takes for
// auto, so a misspelt name is not refused here.
int32_t BuildIndex(const std::string& _build) {
  if (_build == "baseline") return 0;
  if (_build == "wide") return 1;
  return -1;
}

}  // namespace

std::unique_ptr<engine::Engine> StartEngine(int32_t _threads, const std::string& _build) {
  try {
    return std::make_unique<engine::Engine>(engine::EngineOptions{"", _threads, BuildIndex(_build), std::nullopt, std::nullopt});
  } catch (const std::runtime_error& error) {
    // The hint is added only for "wide", the one choice that can ask for features the processor
    // lacks.
    throw UserError(std::string("cannot start the engine: ") + error.what() +
                    (_build == "wide" ? "; try --build baseline or auto" : ""));
  }
}

std::string BuildName(int32_t _selectedBuild) { return _selectedBuild == 1 ? "wide" : "baseline"; }

world::World LoadWorld(engine::Engine& _engine, const std::filesystem::path& _path) {
  try {
    return world::World::Load(_engine, _path);
  } catch (const world::WorldFileError& error) {
    throw UserError(std::string(error.what()) + "; name a file written by 'voxelwater run --save'");
  }
}

void SaveWorld(const world::World& _world, const std::filesystem::path& _path) {
  // Declared outside the try, so it lives through the save and through both catch blocks.
  WriteInProgress writing;
  try {
    _world.Save(_path);
  } catch (const world::WorldFileError& error) {
    throw UserError(error.what());
  } catch (const world::WorldError& error) {
    throw UserError(error.what());
  }
}

void RequireSavable(const std::filesystem::path& _path) {
  try {
    RequireWritableFolderOf(world::SaveTarget(_path), "world file");
  } catch (const world::WorldFileError& error) {
    throw UserError(error.what());
  }
}

}  // namespace voxelwater::simulator
