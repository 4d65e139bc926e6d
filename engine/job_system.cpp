// Workers wait for a job generation, run their part of it and report back. An
// abort jumps from the abort service straight back to the worker's dispatch point:
// the library has no exceptions to unwind, and no engine frame between the two
// holds anything that needs a destructor.
#include "engine/job_system.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csetjmp>
#include <cstring>
#include <stdexcept>

#include <sched.h>

#include "engine/loud_failure.h"

namespace voxelwater::engine {
namespace {

/// One worker's contiguous part of the indices; the others steal from it once theirs is used up.
struct alignas(64) Share {
  std::atomic<int64_t> next{0};
  int64_t end = 0;
};

/// The range record the library receives: one share per participating worker.
/// Cursors are 64-bit so that no number of calls past the end can wrap them.
class WorkStealingRanges {
 public:
  WorkStealingRanges(int32_t _length, int32_t _batchSize, int32_t _participants)
      : shares_(std::make_unique<Share[]>(_participants)), participants_(_participants), batchSize_(_batchSize) {
    for (int32_t w = 0; w < _participants; ++w) {
      shares_[w].next.store(int64_t{_length} * w / _participants, std::memory_order_relaxed);
      shares_[w].end = int64_t{_length} * (w + 1) / _participants;
    }
  }

  bool Take(int32_t _jobIndex, int32_t* _begin, int32_t* _end) {
    if (_jobIndex < 0 || _jobIndex >= participants_)
      FailLoudly("GetWorkStealingRange: job index " + std::to_string(_jobIndex) + " is not one of the " +
                 std::to_string(participants_) + " workers of this job");
    for (int32_t k = 0; k < participants_; ++k) {
      if (cancelled_.load(std::memory_order_acquire)) return false;
      if (TakeFrom(shares_[(_jobIndex + k) % participants_], _begin, _end)) return true;
    }
    return false;
  }

  void Cancel() { cancelled_.store(true, std::memory_order_release); }

 private:
  bool TakeFrom(Share& _share, int32_t* _begin, int32_t* _end) const {
    if (_share.next.load(std::memory_order_relaxed) >= _share.end) return false;
    int64_t begin = _share.next.fetch_add(batchSize_, std::memory_order_relaxed);
    if (begin >= _share.end) return false;
    *_begin = static_cast<int32_t>(begin);
    *_end = static_cast<int32_t>(std::min(begin + batchSize_, _share.end));
    return true;
  }

  std::unique_ptr<Share[]> shares_;
  int32_t participants_;
  int64_t batchSize_;
  std::atomic<bool> cancelled_{false};
};

/// How long a worker waits for the next job, and the scheduling thread for the end
/// of one, before blocking: a blocked thread takes a scheduler wake-up to resume,
/// which on a busy machine costs more than a short job, and the jobs of a step
/// follow each other closely.
constexpr std::chrono::microseconds SpinTime{500};

/// Spins until _done() or SpinTime has passed, yielding to threads that could run
/// here instead, such as a participant of the awaited job.
template <class Done>
void SpinUntil(Done&& _done) {
  auto until = std::chrono::steady_clock::now() + SpinTime;
  while (!_done() && std::chrono::steady_clock::now() < until) sched_yield();
}

/// Storage for record copies, aligned like the most demanding record.
struct alignas(64) RecordSlot {
  std::byte bytes[64];
};

}  // namespace

struct Job {
  Job(JobEntryFn _entry, std::byte* _records, size_t _recordStride, int32_t _participants, int32_t _length,
      int32_t _batchSize)
      : entry(_entry),
        records(_records),
        recordStride(_recordStride),
        participants(_participants),
        ranges(_length, _batchSize, _participants) {}

  void* RecordOf(int32_t _jobIndex) const { return records + recordStride * static_cast<size_t>(_jobIndex); }

  void Report(const char* _exceptionType, const char* _message) {
    std::lock_guard lock(reportMutex);
    if (report.reportCount++ > 0) return;
    report.succeeded = false;
    report.exceptionType = _exceptionType != nullptr ? _exceptionType : "";
    report.message = _message != nullptr ? _message : "";
  }

  JobEntryFn entry;
  std::byte* records;
  size_t recordStride;
  int32_t participants;
  WorkStealingRanges ranges;
  /// Participants still running; the scheduling thread may spin on it.
  std::atomic<int32_t> remaining{0};
  std::mutex reportMutex;
  JobReport report;
};

struct Worker {
  sigjmp_buf exit;
  Job* job = nullptr;  ///< set only while this worker is inside the job entry
};

namespace {

thread_local Worker* currentWorker = nullptr;

void RequireRunnable(bool _condition, const char* _what) {
  if (!_condition) throw std::invalid_argument(std::string("RunParallelFor: ") + _what);
}

}  // namespace

JobSystem::JobSystem(int32_t _workerCount) {
  int32_t count = std::max(_workerCount, 1);
  if (static_cast<uint64_t>(count) > ParticipantMask)
    FailLoudly(std::to_string(count) + " workers asked for; a job has room for " + std::to_string(ParticipantMask));
  workers_ = std::make_unique<Worker[]>(static_cast<size_t>(count));
  threads_.reserve(static_cast<size_t>(count));
  for (int32_t w = 0; w < count; ++w) threads_.emplace_back(&JobSystem::WorkerLoop, this, w);
}

JobSystem::~JobSystem() {
  {
    std::lock_guard lock(mutex_);
    stopping_.store(true);
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

JobReport JobSystem::RunSingle(JobEntryFn _entry, void* _record) {
  Job job(_entry, static_cast<std::byte*>(_record), 0, 1, 0, 1);
  return Run(job);
}

JobReport JobSystem::RunParallelFor(JobEntryFn _entry, const void* _record, size_t _recordBytes,
                                    int32_t _threadIndexOffset, int32_t _length, int32_t _batchSize,
                                    int32_t _workers) {
  RequireRunnable(_entry != nullptr, "no job entry");
  RequireRunnable(_record != nullptr || _recordBytes == 0, "no record");
  RequireRunnable(_length >= 0, "negative length");
  RequireRunnable(_batchSize >= 1, "batch size below 1");
  RequireRunnable(_workers >= 0 && _workers <= WorkerCount(), "more workers asked for than the engine has");
  RequireRunnable(_threadIndexOffset == -1 ||
                      (_threadIndexOffset >= 0 && size_t(_threadIndexOffset) + sizeof(int32_t) <= _recordBytes),
                  "thread index field outside the record");

  int32_t participants = _workers == 0 ? WorkerCount() : _workers;
  size_t slotsPerRecord = std::max<size_t>((_recordBytes + sizeof(RecordSlot) - 1) / sizeof(RecordSlot), 1);
  std::vector<RecordSlot> copies(slotsPerRecord * static_cast<size_t>(participants));
  Job job(_entry, copies.data()->bytes, slotsPerRecord * sizeof(RecordSlot), participants, _length, _batchSize);
  for (int32_t w = 0; w < participants; ++w) {
    auto* copy = static_cast<std::byte*>(job.RecordOf(w));
    if (_recordBytes > 0) std::memcpy(copy, _record, _recordBytes);
    int32_t threadIndex = w + 1;
    if (_threadIndexOffset >= 0) std::memcpy(copy + _threadIndexOffset, &threadIndex, sizeof threadIndex);
  }
  return Run(job);
}

bool JobSystem::GetWorkStealingRange(void* _ranges, int32_t _jobIndex, int32_t* _begin, int32_t* _end) {
  return static_cast<WorkStealingRanges*>(_ranges)->Take(_jobIndex, _begin, _end);
}

void JobSystem::LeaveCurrentJob(const char* _exceptionType, const char* _message) {
  Worker* worker = currentWorker;
  if (worker == nullptr || worker->job == nullptr) return;
  worker->job->Report(_exceptionType, _message);
  worker->job->ranges.Cancel();
  siglongjmp(worker->exit, 1);
}

JobReport JobSystem::Run(Job& _job) {
  // A worker waiting for its own job would wait forever.
  if (currentWorker != nullptr) FailLoudly("a job entry scheduled another job");
  std::lock_guard scheduling(scheduling_);
  _job.remaining.store(_job.participants, std::memory_order_relaxed);
  {
    std::lock_guard lock(mutex_);
    job_.store(&_job, std::memory_order_relaxed);
    uint64_t next = (generation_.load(std::memory_order_relaxed) | ParticipantMask) + 1;
    generation_.store(next | static_cast<uint64_t>(_job.participants), std::memory_order_release);
  }
  wake_.notify_all();
  auto finished = [&] { return _job.remaining.load(std::memory_order_acquire) == 0; };
  SpinUntil(finished);
  if (!finished()) {
    std::unique_lock lock(mutex_);
    done_.wait(lock, finished);
  }
  return std::move(_job.report);
}

void JobSystem::WorkerLoop(int32_t _index) {
  Worker& worker = workers_[static_cast<size_t>(_index)];
  currentWorker = &worker;
  uint64_t seen = 0;
  for (;;) {
    auto arrived = [&] {
      return stopping_.load(std::memory_order_relaxed) || generation_.load(std::memory_order_acquire) != seen;
    };
    SpinUntil(arrived);
    if (!arrived()) {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, arrived);
    }
    if (stopping_.load()) return;
    seen = generation_.load(std::memory_order_acquire);
    // A job this worker is not part of may end, and its storage go, at any moment.
    // One it is part of cannot end before this worker has run, so no newer job can
    // have replaced it in job_.
    if (_index >= static_cast<int32_t>(seen & ParticipantMask)) continue;
    Job* job = job_.load(std::memory_order_relaxed);
    Dispatch(worker, *job, _index);
    if (job->remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard lock(mutex_);
      done_.notify_all();
    }
  }
}

void JobSystem::Dispatch(Worker& _worker, Job& _job, int32_t _jobIndex) {
  void* record = _job.RecordOf(_jobIndex);
  void* ignored = reinterpret_cast<void*>(PoisonPattern);
  _worker.job = &_job;
  // The abort service jumps back here: nothing with a destructor may live between
  // this point and the entry's frames.
  if (sigsetjmp(_worker.exit, 0) == 0) _job.entry(record, ignored, ignored, &_job.ranges, _jobIndex);
  _worker.job = nullptr;
}

}  // namespace voxelwater::engine
