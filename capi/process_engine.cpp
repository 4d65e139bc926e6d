#include "capi/process_engine.h"

#include <stdexcept>

namespace voxelwater::capi {
namespace {

std::unique_ptr<engine::Engine> processEngine;
int64_t worldsOnEngine = 0;

std::string BuildName(int32_t _build) { return _build == 1 ? "wide" : "baseline"; }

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
  if (!_request.jobLibrary.empty() && engine::FindJobLibrary(_request.jobLibrary) != _engine.LibraryPath())
    throw std::runtime_error("job_library " + _request.jobLibrary + ": the process's engine runs " +
                             _engine.LibraryPath());
}

}  // namespace

std::mutex& RegistryLock() {
  static std::mutex lock;
  return lock;
}

engine::Engine& AcquireEngine(const EngineRequest& _request) {
  if (processEngine == nullptr)
    processEngine = std::make_unique<engine::Engine>(
        engine::EngineOptions{_request.jobLibrary, _request.workerCount, _request.build});
  else
    CheckAgainst(*processEngine, _request);
  ++worldsOnEngine;
  return *processEngine;
}

void ReleaseEngine() {
  if (--worldsOnEngine == 0) processEngine.reset();
}

engine::Engine* LiveEngine() { return processEngine.get(); }

}  // namespace voxelwater::capi
