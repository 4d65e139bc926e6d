// The stand-in engine: loads libvoxelwater.so, answers its service lookups, runs
// its jobs on a fixed set of workers and serves its memory. The resolver carries no
// context, so the services reach the one live Engine of the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "engine/counting_allocator.h"
#include "engine/job_system.h"
#include "engine/tracked_memory.h"
#include "host/allocator.h"
#include "host/engine_services.h"

namespace voxelwater::engine {

struct EngineOptions {
  std::string libraryPath;  ///< the job library to load; empty: FindJobLibrary()
  int32_t workerCount = 0;  ///< 0: one per hardware thread; ignored with a task system
  int32_t build = -1;       ///< -1 auto, 0 baseline, 1 wide
  /// The host's workers instead of the engine's own; its participants are the worker count.
  std::optional<HostTaskSystem> taskSystem;
  /// Where every block of the engine, the worlds and the jobs comes from; none: the C library.
  std::optional<HostAllocator> allocator;
};

/// An allocation that failed on a host thread, outside any job: the engine's
/// out-of-memory report there, thrown so that the host's call can fail cleanly.
class OutOfMemory : public std::bad_alloc {
 public:
  explicit OutOfMemory(std::string _message) : message_(std::move(_message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

/// The environment variable that names another job library than the one found.
inline constexpr const char* JobLibraryVariable = "VOXELWATER_JOB_LIBRARY";

/// The job library to load: _chosen when given, else the file VOXELWATER_JOB_LIBRARY
/// names, else the libvoxelwater.so beside the library (or program) that holds the
/// engine, else the one in the lib folder beside that folder. A path given is made
/// absolute, so the loader never searches for it. std::runtime_error naming every
/// path tried when none is found.
std::string FindJobLibrary(const std::string& _chosen = "");

/// At most one Engine lives at a time. Construct, destroy and schedule from host
/// threads; the services it hands the library may be called from any thread.
class Engine {
 public:
  /// Loads the library (see FindJobLibrary), starts the workers, fills the allocator table and
  /// initialises the library; throws std::runtime_error naming the failed step.
  explicit Engine(const EngineOptions& _options = {});
  /// Joins the workers, frees every block left and unloads the library.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  /// The path the library was loaded from.
  const std::string& LibraryPath() const { return libraryPath_; }
  /// The number of workers, fixed for the engine's life.
  int32_t WorkerCount() const { return jobs_.WorkerCount(); }
  /// The host's task system the jobs run on, or none: the engine's own workers.
  const std::optional<HostTaskSystem>& TaskSystem() const { return taskSystem_; }
  /// The host's allocator every block comes from, or none: the C library's.
  const std::optional<HostAllocator>& Allocator() const { return allocator_; }
  /// Workers plus the scheduling thread; what the thread-index-count service answers.
  int32_t ThreadIndexCount() const { return WorkerCount() + 1; }

  /// The library's build: 0 baseline, 1 wide, -1 not initialised.
  int32_t SelectedBuild() const;
  /// Initialises the library again with this engine's resolver; returns its code.
  int32_t Initialize(int32_t _build);
  /// Initialises the library with another resolver (e.g. one missing a service).
  int32_t InitializeWith(ResolveFn _resolve, int32_t _build);
  /// The engine's resolver: a service by its qualified name, or null.
  static void* Resolve(const char* _name);

  /// The library's entry of the active-chunk collection job (a single job).
  JobEntryFn CollectChunks() const { return exports_.collectChunks; }
  /// The library's entry of the flow calculation job (a parallel-for).
  JobEntryFn CalcFlows() const { return exports_.calcFlows; }
  /// The library's entry of the flow application job (a parallel-for).
  JobEntryFn ApplyFlows() const { return exports_.applyFlows; }
  /// The library's entry of the chunk-set update job (a single job).
  JobEntryFn UpdateChunks() const { return exports_.updateChunks; }

  /// See JobSystem::RunSingle.
  JobReport RunSingle(JobEntryFn _entry, void* _record) { return jobs_.RunSingle(_entry, _record); }
  /// See JobSystem::RunParallelFor.
  JobReport RunParallelFor(JobEntryFn _entry, const void* _record, size_t _recordBytes, int32_t _threadIndexOffset,
                           int32_t _length, int32_t _batchSize, int32_t _workers = 0) {
    return jobs_.RunParallelFor(_entry, _record, _recordBytes, _threadIndexOffset, _length, _batchSize, _workers);
  }

  /// Live tracked blocks of _label.
  int64_t LiveAllocations(int32_t _label) const { return memory_.LiveAllocations(_label); }
  /// Live tracked blocks of every label.
  int64_t LiveAllocations() const { return memory_.LiveAllocations(); }
  /// Ends the frame: frees every live Temp block, between jobs, so that worlds
  /// stepping on other threads may end theirs at any time: a job's Temp blocks
  /// live only as long as the job.
  void EndFrame() {
    jobs_.BetweenJobs([&] { memory_.ReleaseLabel(TempAllocatorLabel); });
  }
  /// The next MallocTracked (of _label only, when given, and of at least _fromBytes)
  /// after _skipped such ones answers null.
  void FailNextAllocation(std::optional<int32_t> _label = std::nullopt, int64_t _fromBytes = 0,
                          int64_t _skipped = 0) {
    memory_.FailNextAllocation(_label, _fromBytes, _skipped);
  }
  /// Withdraws a failure asked for and not yet met; reports whether it was met.
  bool CancelAllocationFailure() { return memory_.CancelFailure(); }
  /// Tracked bytes live now.
  int64_t LiveBytes() const { return memory_.LiveBytes(); }
  /// The most tracked bytes live at once since the last ResetPeakLiveBytes.
  int64_t PeakLiveBytes() const { return memory_.PeakLiveBytes(); }
  void ResetPeakLiveBytes() { memory_.ResetPeakLiveBytes(); }
  /// The table allocator installed at CountingAllocator::TableIndex.
  engine::CountingAllocator& CountingAllocator() { return countingAllocator_; }
  /// The allocator table the library binds, owned by this engine.
  AllocatorTableEntry* AllocatorTable() const { return allocatorTable_; }

 private:
  struct LibraryExports {
    int32_t (*initializeBuild)(ResolveFn, int32_t);
    int32_t (*selectedBuild)();
    JobEntryFn collectChunks;
    JobEntryFn calcFlows;
    JobEntryFn applyFlows;
    JobEntryFn updateChunks;
  };
  struct LibraryCloser {
    void operator()(void* _library) const;
  };
  /// Makes this the process's one engine for as long as it lives.
  class CurrentEngineClaim {
   public:
    explicit CurrentEngineClaim(Engine* _engine);
    ~CurrentEngineClaim();
    CurrentEngineClaim(const CurrentEngineClaim&) = delete;
    CurrentEngineClaim& operator=(const CurrentEngineClaim&) = delete;
  };

  static Engine& Current(const char* _service);
  static int32_t ThreadIndexCountService();
  static void* MallocTrackedService(int64_t _size, int32_t _alignment, int32_t _label, int32_t _framesToSkip);
  static void FreeTrackedService(void* _pointer, int32_t _label);
  static void* GetOrCreateSharedMemoryService(const void* _key16, uint32_t _size, uint32_t _alignment);
  /// What Services() answers host code in this process.
  static EngineServices services_;
  friend const EngineServices& voxelwater::Services();

  CurrentEngineClaim claim_;
  std::optional<HostTaskSystem> taskSystem_;
  std::optional<HostAllocator> allocator_;
  std::string libraryPath_;
  std::unique_ptr<void, LibraryCloser> library_;
  LibraryExports exports_;
  TrackedMemory memory_;
  engine::CountingAllocator countingAllocator_;
  AllocatorTableEntry* allocatorTable_;
  JobSystem jobs_;
};

}  // namespace voxelwater::engine
