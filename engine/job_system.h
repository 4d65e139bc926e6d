// The stand-in engine's job system: a fixed set of workers started once, single
// jobs and parallel-for jobs over work-stealing ranges, and the abort service that
// leaves a job by jumping back to the worker's dispatch point.
//
// Thread index 0 is the scheduling thread; job index w runs with thread index w + 1,
// so a library that confuses the two sees wrong values. Worker w runs job index w,
// unless another participant, done with its own, gets there first: a job never
// waits for a worker that is slow to wake.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/engine_services.h"

namespace voxelwater::engine {

/// The byte pattern of the two pointers a job entry must ignore, and of the
/// ignored record fields in tests: a non-canonical address, so reading through it faults.
inline constexpr uint64_t PoisonPattern = 0xFBFBFBFBFBFBFBFBull;

/// How a job ended. A failure carries the first report; every report is counted.
struct JobReport {
  bool succeeded = true;
  std::string exceptionType;
  std::string message;
  int32_t reportCount = 0;
};

struct Job;
struct Worker;
class ShareLayout;

/// The host's own workers, handed in as a game engine's task system is: enqueue
/// starts _task(p, _taskContext) once for every participant p in 0.._count-1 on
/// the host's threads, in any order, and returns a handle; finish returns once
/// every one of those calls has. A job never asks for more than participants.
struct HostTaskSystem {
  int32_t participants = 0;
  void* (*enqueue)(void (*_task)(int32_t _participant, void* _taskContext), int32_t _count, void* _taskContext,
                   void* _userContext) = nullptr;
  void (*finish)(void* _userTask, void* _userContext) = nullptr;
  void* userContext = nullptr;
};

/// Marks the calling thread, for this object's life, as running host code inside a
/// job (a host pass spread over the workers): an out-of-memory report there is
/// thrown as engine::OutOfMemory for that code to catch, not a jump out of the job.
class HostCodeInJob {
 public:
  HostCodeInJob();
  ~HostCodeInJob();
  HostCodeInJob(const HostCodeInJob&) = delete;
  HostCodeInJob& operator=(const HostCodeInJob&) = delete;
  /// Whether the calling thread runs host code inside a job.
  static bool Running();

 private:
  bool outer_;
};

class JobSystem {
 public:
  /// Starts _workerCount (at least 1) workers, which live as long as this object;
  /// with _tasks, starts none and runs every job's participants on the host's task
  /// system instead (std::invalid_argument for one without both calls or with
  /// participants outside 1..65535).
  explicit JobSystem(int32_t _workerCount, const std::optional<HostTaskSystem>& _tasks = std::nullopt);
  /// Stops and joins the workers; no job may be running.
  ~JobSystem();
  JobSystem(const JobSystem&) = delete;
  JobSystem& operator=(const JobSystem&) = delete;

  /// The number of workers (a host task system's participants), fixed at construction.
  int32_t WorkerCount() const { return workerCount_; }

  /// Runs _entry once on worker 0 with the caller's record (not a copy) and waits.
  JobReport RunSingle(JobEntryFn _entry, void* _record);
  /// Runs _entry on _workers workers (0: all), each on its own copy of the record with
  /// its thread index written as int32 at _threadIndexOffset (-1: none), over the
  /// indices [0, _length) in batches of _batchSize, and waits. Throws
  /// std::invalid_argument for arguments no job could run with.
  JobReport RunParallelFor(JobEntryFn _entry, const void* _record, size_t _recordBytes, int32_t _threadIndexOffset,
                           int32_t _length, int32_t _batchSize, int32_t _workers = 0);

  /// Runs _work while no job runs: between the jobs of whichever threads schedule them.
  template <class Work>
  void BetweenJobs(Work&& _work) {
    std::lock_guard scheduling(scheduling_);
    _work();
  }

  /// The range service: the next batch for _jobIndex, from its own share first, then
  /// stolen from the others; false when none is left or the job was cancelled.
  static bool GetWorkStealingRange(void* _ranges, int32_t _jobIndex, int32_t* _begin, int32_t* _end);
  /// Inside a job: records the report, cancels the job and leaves the worker's call
  /// into the job entry, not returning. Outside any job it returns.
  static void LeaveCurrentJob(const char* _exceptionType, const char* _message);

 private:
  /// A job before its ranges are laid out.
  struct JobShape {
    JobEntryFn entry;
    std::byte* records;
    size_t recordStride;
    int32_t participants;
    int32_t length;
    int32_t batchSize;
  };

  JobReport Run(const JobShape& _shape);
  JobReport Run(Job& _job);
  JobReport RunOnHost(Job& _job);
  /// Stops and joins every worker started.
  void StopWorkers();
  static void RunHostParticipant(int32_t _participant, void* _context);
  void WorkerLoop(int32_t _index);
  void RunUnclaimedIndices(Worker& _worker, uint64_t _jobNumber, int32_t _participants, int32_t _own);
  /// Whether every job index below _participants has run in job _jobNumber or later.
  bool AllIndicesDone(uint64_t _jobNumber, int32_t _participants) const;
  static void Dispatch(Worker& _worker, Job& _job, int32_t _jobIndex);

  int32_t workerCount_;
  std::optional<HostTaskSystem> hostTasks_;
  std::unique_ptr<Worker[]> workers_;
  std::unique_ptr<ShareLayout> layout_;
  std::vector<std::thread> threads_;
  /// The low 16 bits of generation_ hold the job's participant count, the rest count the jobs.
  static constexpr uint64_t ParticipantMask = 0xFFFF;
  static uint64_t JobNumber(uint64_t _generation) { return _generation >> 16; }

  std::mutex scheduling_;  ///< one job at a time, whichever thread schedules it
  std::mutex mutex_;       ///< for done_
  std::condition_variable done_;
  /// The current job, published before its generation. Workers read both without
  /// a lock, so that a new job wakes spinning workers at once.
  std::atomic<Job*> job_{nullptr};
  std::atomic<uint64_t> generation_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace voxelwater::engine
