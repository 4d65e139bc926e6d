// The engine of a fuzz target: started on the first input, alive until exit, with
// a few workers so that every input also runs its parallel jobs concurrently. It
// is the C API's engine, started by a world of its own, so that a target can
// drive worlds through the C API and the C++ world alike.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "capi/process_engine.h"
#include "capi/voxelwater_world.h"
#include "engine/engine.h"

namespace voxelwater::fuzz {

/// A world of the C API on the job library at _jobLibrary (empty: the shipped one),
/// empty at first; the first call starts the engine. Every call of a target passes
/// the same path.
inline voxelwater_world* FuzzWorld(const std::string& _jobLibrary = {}) {
  static voxelwater_world* world = [&] {
    voxelwater_world_settings settings{};
    settings.worker_count = 4;
    settings.job_library = _jobLibrary.empty() ? nullptr : _jobLibrary.c_str();
    voxelwater_world* created = nullptr;
    if (voxelwater_world_create(&settings, 0, 0, &created) != VOXELWATER_WORLD_OK) {
      std::fprintf(stderr, "%s\n", voxelwater_world_last_error());
      std::abort();
    }
    return created;
  }();
  return world;
}

inline engine::Engine& FuzzEngine(const std::string& _jobLibrary = {}) {
  FuzzWorld(_jobLibrary);
  return *capi::LiveEngine();
}

/// Reports a fault the way libFuzzer keeps it: the input is saved as a crash.
[[noreturn]] inline void Fault(const std::string& _what) {
  std::fprintf(stderr, "FAULT: %s\n", _what.c_str());
  std::abort();
}

}  // namespace voxelwater::fuzz
