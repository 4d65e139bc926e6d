/*
 * Keeps a single engine alive for as long as at least one world uses it. AcquireEngine either
 * starts the engine from the request or compares the request with what is running, then counts the
 * world; ReleaseEngine counts down and tears everything down at zero. The engine pointer, the
 * count and the log sink change together, so both calls need the registry's lock held by the
 * caller.
 */
#include "capi/process_engine.h"

#include <cstdio>
#include <stdexcept>

#include "engine/loud_failure.h"

namespace voxelwater::capi {
namespace {

std::unique_ptr<engine::Engine> processEngine;
int64_t worldsOnEngine = 0;
/// The log of the running engine; read by any thread, set while no world lives.
LogSink engineLog;

// Two absent systems match; an absent one never matches a present one. Present ones are compared
// by function pointers, context and participant count.
bool SameTasks(const std::optional<engine::HostTaskSystem>& _a, const std::optional<engine::HostTaskSystem>& _b) {
  if (!_a || !_b) return !_a && !_b;
  return _a->enqueue == _b->enqueue && _a->finish == _b->finish && _a->userContext == _b->userContext &&
         _a->participants == _b->participants;
}

bool SameAllocator(const std::optional<engine::HostAllocator>& _a, const std::optional<engine::HostAllocator>& _b) {
  if (!_a || !_b) return !_a && !_b;
  return _a->allocate == _b->allocate && _a->free == _b->free && _a->userContext == _b->userContext;
}

void LogFailure(const char* _report, void*) { Log(VOXELWATER_WORLD_LOG_ERROR, _report); }

std::string BuildName(int32_t _build) { return _build == 1 ? "wide" : "baseline"; }

// Throws on the first setting that conflicts and changes nothing. Worker count 0, build -1 and an
// empty library path accept whatever runs, while task system, allocator and log must match
// exactly, absence included.
void CheckAgainst(const engine::Engine& _engine, const EngineRequest& _request) {
  if (_request.workerCount != 0 && _request.workerCount != _engine.WorkerCount())
    throw std::runtime_error("worker_count " + std::to_string(_request.workerCount) +
                             ": the process's engine, fixed by its first world, runs " +
                             std::to_string(_engine.WorkerCount()) + " workers; ask for 0 or " +
                             std::to_string(_engine.WorkerCount()));
  if (_request.build != -1 && _request.build != _engine.SelectedBuild())
    throw std::runtime_error("build " + BuildName(_request.build) +
                             ": the process's engine, fixed by its first world, runs the " +
                             BuildName(_engine.SelectedBuild()) + " build; ask for any or " +
                             BuildName(_engine.SelectedBuild()));
  // Compares the path FindJobLibrary returns, not the string as given.
  if (!_request.jobLibrary.empty() && engine::FindJobLibrary(_request.jobLibrary) != _engine.LibraryPath())
    throw std::runtime_error("job_library " + _request.jobLibrary + ": the process's engine runs " +
                             _engine.LibraryPath());
  if (!SameTasks(_request.taskSystem, _engine.TaskSystem()))
    throw std::runtime_error("task_system: the process's engine, fixed by its first world, runs on " +
                             std::string(_engine.TaskSystem() ? "another task system" : "its own workers"));
  if (!SameAllocator(_request.allocator, _engine.Allocator()))
    throw std::runtime_error("allocator: the process's engine, fixed by its first world, allocates through " +
                             std::string(_engine.Allocator() ? "another allocator" : "the C library"));
  if (_request.log.log != engineLog.log || _request.log.context != engineLog.context)
    throw std::runtime_error("log: the process's engine, fixed by its first world, logs elsewhere");
}

}  // namespace

std::mutex& RegistryLock() {
  static std::mutex lock;
  return lock;
}

engine::Engine& AcquireEngine(const EngineRequest& _request) {
  if (processEngine == nullptr) {
    // Set before the engine is constructed, so that messages logged during its start already reach
    // the host.
    engineLog = _request.log;
    engine::SetFailureLog(engineLog.log != nullptr ? &LogFailure : nullptr, nullptr);
    try {
      processEngine = std::make_unique<engine::Engine>(engine::EngineOptions{
          _request.jobLibrary, _request.workerCount, _request.build, _request.taskSystem, _request.allocator});
    } catch (...) {
      // A failed start leaves no sink behind, so the next attempt may bring another log.
      engineLog = {};
      engine::SetFailureLog(nullptr, nullptr);
      throw;
    }
  } else {
    CheckAgainst(*processEngine, _request);
  }
  // Reached only when nothing threw: a refused world is not counted and must not be released.
  ++worldsOnEngine;
  return *processEngine;
}

void ReleaseEngine() {
  // With two worlds the first release leaves 1 and returns; the second reaches 0 and stops the
  // engine.
  if (--worldsOnEngine != 0) return;
  // The engine goes first, while the log is still set, so messages from its shutdown still reach
  // the host.
  processEngine.reset();
  engine::SetFailureLog(nullptr, nullptr);
  engineLog = {};
}

void Log(int32_t _level, const std::string& _message) {
  if (engineLog.log != nullptr) {
    engineLog.log(_level, _message.c_str(), engineLog.context);
    return;
  }
  // The level is dropped here; only a host log receives it.
  std::fprintf(stderr, "voxelwater: %s\n", _message.c_str());
}

engine::Engine* LiveEngine() { return processEngine.get(); }

}  // namespace voxelwater::capi
