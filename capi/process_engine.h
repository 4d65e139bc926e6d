// The one engine the C API's worlds share: started by the first world, checked
// against the settings of every later one, stopped with the last. Callers hold
// the API's lock (ApiLock) around every use.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "engine/engine.h"

namespace voxelwater::capi {

/// What a world asks of the process's engine; 0 and empty: whatever it has.
struct EngineRequest {
  int32_t workerCount = 0;
  int32_t build = -1;  ///< -1 any, 0 baseline, 1 wide
  std::string jobLibrary;
};

/// The lock every call of the C API takes.
std::mutex& ApiLock();

/// The process's engine for one more world: started with _request when none runs,
/// else checked against it. std::runtime_error naming the setting that differs.
engine::Engine& AcquireEngine(const EngineRequest& _request);
/// One world less; the last stops the engine.
void ReleaseEngine();
/// The engine the C API's worlds run on, or null while none lives.
engine::Engine* LiveEngine();

}  // namespace voxelwater::capi
