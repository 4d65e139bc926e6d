// The one engine the C API's worlds share: started by the first world, checked
// against the settings of every later one, stopped with the last. Callers hold
// the registry's lock (RegistryLock) around starting and stopping it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "capi/voxelwater_world.h"
#include "engine/engine.h"

namespace voxelwater::capi {

/// Where the library's messages go: the host's log, or stderr.
struct LogSink {
  voxelwater_world_log_fn* log = nullptr;
  void* context = nullptr;
};

/// What a world asks of the process's engine; 0, empty and none: whatever it has.
struct EngineRequest {
  int32_t workerCount = 0;
  int32_t build = -1;  ///< -1 any, 0 baseline, 1 wide
  std::string jobLibrary;
  std::optional<engine::HostTaskSystem> taskSystem;
  std::optional<engine::HostAllocator> allocator;
  LogSink log;
};

/// Guards the live worlds and the engine's start and stop; held for those only,
/// never across a call's work on a world.
std::mutex& RegistryLock();

/// The process's engine for one more world: started with _request when none runs,
/// else checked against it. std::runtime_error naming the setting that differs.
engine::Engine& AcquireEngine(const EngineRequest& _request);
/// One world less; the last stops the engine.
void ReleaseEngine();
/// The engine the C API's worlds run on, or null while none lives.
engine::Engine* LiveEngine();
/// Hands _message to the engine's log, or writes it to stderr. Any thread.
void Log(int32_t _level, const std::string& _message);

}  // namespace voxelwater::capi
