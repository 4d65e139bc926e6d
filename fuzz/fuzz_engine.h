// The engine of a fuzz target: started on the first input, alive until exit, with
// a few workers so that every input also runs its parallel jobs concurrently.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/engine.h"

namespace voxelwater::fuzz {

inline engine::Engine& FuzzEngine() {
  static std::unique_ptr<engine::Engine> engine = [] {
    engine::EngineOptions options;
    options.workerCount = 4;
    return std::make_unique<engine::Engine>(options);
  }();
  return *engine;
}

/// Reports a fault the way libFuzzer keeps it: the input is saved as a crash.
[[noreturn]] inline void Fault(const std::string& _what) {
  std::fprintf(stderr, "FAULT: %s\n", _what.c_str());
  std::abort();
}

}  // namespace voxelwater::fuzz
