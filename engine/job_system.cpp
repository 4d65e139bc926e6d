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
#include "engine/schedule_perturbation.h"
#include "host/schedule_perturbation.h"

namespace voxelwater::engine {
namespace {

/// Which indices each worker of a parallel job is handed first. The jobs of a step
/// run over the same chunk list one after the other, and a chunk's data stays in the
/// cache of the worker that last processed it: a plan that depends only on the
/// job's shape gives each worker the same chunks job after job, and stealing
/// changes only what it must to balance the work.
struct SharePlan {
  const int32_t* order;        ///< the indices share by share, each share ascending; null: 0, 1, 2, ...
  const int64_t* shareStarts;  ///< the first position of each share, and the end
};

/// One worker's positions of the plan: it takes from the front, the others steal from the back.
struct alignas(64) Share {
  std::atomic<uint64_t> window{0};  ///< front position in the low half, back position in the high half
};

/// The range record the library receives: one share per participating worker.
class WorkStealingRanges {
 public:
  WorkStealingRanges(const SharePlan& _plan, int32_t _batchSize, int32_t _participants)
      : shares_(std::make_unique<Share[]>(static_cast<size_t>(_participants))),
        plan_(_plan),
        participants_(_participants),
        batchSize_(static_cast<uint32_t>(_batchSize)) {
    for (int32_t w = 0; w < _participants; ++w)
      shares_[w].window.store(Window(static_cast<uint32_t>(_plan.shareStarts[w]),
                                     static_cast<uint32_t>(_plan.shareStarts[w + 1])),
                              std::memory_order_relaxed);
  }

  bool Take(int32_t _jobIndex, int32_t* _begin, int32_t* _end) {
    if (_jobIndex < 0 || _jobIndex >= participants_)
      FailLoudly("GetWorkStealingRange: job index " + std::to_string(_jobIndex) + " is not one of the " +
                 std::to_string(participants_) + " workers of this job");
    if (cancelled_.load(std::memory_order_acquire)) return false;
    return TakeFront(shares_[_jobIndex], _begin, _end) || Steal(_jobIndex, _begin, _end);
  }

  void Cancel() { cancelled_.store(true, std::memory_order_release); }

 private:
  static uint64_t Window(uint32_t _front, uint32_t _back) { return uint64_t{_back} << 32 | _front; }
  static uint32_t Front(uint64_t _window) { return static_cast<uint32_t>(_window); }
  static uint32_t Back(uint64_t _window) { return static_cast<uint32_t>(_window >> 32); }

  int32_t IndexAt(uint32_t _position) const {
    return plan_.order != nullptr ? plan_.order[_position] : static_cast<int32_t>(_position);
  }

  /// How many positions from _first on (at most a batch, below _limit) hold consecutive indices.
  uint32_t RunForward(uint32_t _first, uint32_t _limit) const {
    uint32_t most = std::min(batchSize_, _limit - _first);
    if (plan_.order == nullptr) return most;
    uint32_t count = 1;
    while (count < most && plan_.order[_first + count] == plan_.order[_first] + static_cast<int32_t>(count)) ++count;
    return count;
  }

  /// The same for the positions before _end, down to _limit.
  uint32_t RunBackward(uint32_t _end, uint32_t _limit) const {
    uint32_t most = std::min(batchSize_, _end - _limit);
    if (plan_.order == nullptr) return most;
    uint32_t count = 1;
    while (count < most && plan_.order[_end - 1 - count] == plan_.order[_end - 1] - static_cast<int32_t>(count))
      ++count;
    return count;
  }

  void Hand(uint32_t _first, uint32_t _count, int32_t* _begin, int32_t* _end) const {
    *_begin = IndexAt(_first);
    *_end = *_begin + static_cast<int32_t>(_count);
  }

  bool TakeFront(Share& _share, int32_t* _begin, int32_t* _end) const {
    uint64_t window = _share.window.load(std::memory_order_relaxed);
    while (Front(window) < Back(window)) {
      uint32_t count = RunForward(Front(window), Back(window));
      if (_share.window.compare_exchange_weak(window, Window(Front(window) + count, Back(window)),
                                              std::memory_order_relaxed)) {
        Hand(Front(window), count, _begin, _end);
        return true;
      }
    }
    return false;
  }

  /// From the back of the share with the most positions left, which leaves the
  /// owner the indices it is about to reach.
  bool Steal(int32_t _thief, int32_t* _begin, int32_t* _end) {
    for (;;) {
      if (cancelled_.load(std::memory_order_acquire)) return false;
      Share* victim = nullptr;
      uint64_t window = 0;
      for (int32_t k = 1; k < participants_; ++k) {
        Share& share = shares_[(_thief + k) % participants_];
        uint64_t seen = share.window.load(std::memory_order_relaxed);
        if (Back(seen) - Front(seen) > Back(window) - Front(window)) {
          victim = &share;
          window = seen;
        }
      }
      if (victim == nullptr) return false;
      uint32_t count = RunBackward(Back(window), Front(window));
      if (victim->window.compare_exchange_strong(window, Window(Front(window), Back(window) - count),
                                                 std::memory_order_relaxed)) {
        Hand(Back(window) - count, count, _begin, _end);
        return true;
      }
    }
  }

  std::unique_ptr<Share[]> shares_;
  SharePlan plan_;
  int32_t participants_;
  uint32_t batchSize_;
  std::atomic<bool> cancelled_{false};
};

/// How long a worker that took part in one of the last RecentJobs jobs waits for the
/// next before sleeping: waking a sleeping thread takes a scheduler wake-up, which on
/// a busy machine costs more than a short job, and the jobs of a step follow each
/// other closely. A worker left out of all of them is unlikely to be asked next: it
/// sleeps at once and leaves its processor to the workers that are.
constexpr std::chrono::microseconds SpinTime{500};
constexpr uint64_t RecentJobs = 16;
/// How long the scheduling thread waits for the end of its job before sleeping:
/// longer than the jobs of a step, so that their end is seen at once.
constexpr std::chrono::milliseconds JobEndSpinTime{20};

/// Spins until _done() or _time has passed, yielding to threads that could run
/// here instead, such as a participant of the awaited job.
template <class Done>
void SpinUntil(Done&& _done, std::chrono::steady_clock::duration _time) {
  auto until = std::chrono::steady_clock::now() + _time;
  while (!_done() && std::chrono::steady_clock::now() < until) sched_yield();
}

/// Storage for record copies, aligned like the most demanding record.
struct alignas(64) RecordSlot {
  std::byte bytes[64];
};

}  // namespace

struct Job {
  Job(JobEntryFn _entry, std::byte* _records, size_t _recordStride, int32_t _participants, const SharePlan& _plan,
      int32_t _batchSize)
      : entry(_entry),
        records(_records),
        recordStride(_recordStride),
        participants(_participants),
        ranges(_plan, _batchSize, _participants) {}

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
  std::mutex reportMutex;
  JobReport report;
};

struct alignas(64) Worker {
  sigjmp_buf exit;
  Job* job = nullptr;  ///< set only while this worker is inside the job entry
  /// The number of the last job whose job index equal to this worker's index has
  /// been claimed, by this worker or by another participant done with its own.
  /// It outlives every job, so a worker that comes late to a job that has already
  /// ended finds its index taken without touching the job's storage.
  std::atomic<uint64_t> indexClaimedFor{0};
  /// The number of the last job whose job index equal to this worker's index has
  /// run to its end. A mark per index on its own line, rather than one count of
  /// the participants left: a count is a line that every participant takes in
  /// turn as it finishes, and on many cores those turns add up to microseconds.
  std::atomic<uint64_t> indexDoneFor{0};
  /// Rung by whoever needs the worker while it sleeps on it.
  std::atomic<uint32_t> bell{0};
  std::atomic<bool> asleep{false};
  uint64_t lastJob = 0;  ///< the number of the last job it took part in

  /// Sleeps unless _arrived(), until the bell rings. Whoever changes what _arrived()
  /// reads and then finds the worker asleep rings; one of the two sees the other's
  /// store, so no wake-up is lost.
  template <class Arrived>
  void Sleep(Arrived&& _arrived) {
    uint32_t ticket = bell.load();
    asleep.store(true);
    if (!_arrived()) bell.wait(ticket);
    asleep.store(false);
  }

  void Ring() {
    if (!asleep.load()) return;
    bell.fetch_add(1);
    bell.notify_one();
  }

  /// Takes this worker's job index for job _jobNumber unless someone has.
  bool ClaimIndexFor(uint64_t _jobNumber) {
    uint64_t claimed = indexClaimedFor.load(std::memory_order_relaxed);
    while (claimed < _jobNumber)
      if (indexClaimedFor.compare_exchange_weak(claimed, _jobNumber, std::memory_order_acq_rel)) return true;
    return false;
  }
};

/// The plan of the last parallel job, kept for the next one of the same shape.
/// Used by the scheduling thread only, under the scheduling lock.
class ShareLayout {
 public:
  /// Deals the batches out in turn, batch k to worker k mod _participants, so that
  /// a run of costly indices (neighbouring chunks full of water) is shared by all
  /// workers rather than weighing on one; longer jobs are shared out in contiguous parts.
  /// Valid until the next call.
  SharePlan Plan(int32_t _length, int32_t _participants, int32_t _batchSize) {
    if (_length != length_ || _participants != participants_ || _batchSize != batchSize_) {
      length_ = _length;
      participants_ = _participants;
      batchSize_ = _batchSize;
      if (_length <= MaxDealtLength)
        Deal();
      else
        ShareContiguously();
    }
    return {order_.empty() ? nullptr : order_.data(), starts_.data()};
  }

 private:
  static constexpr int32_t MaxDealtLength = 1 << 16;

  void Deal() {
    int64_t batches = (int64_t{length_} + batchSize_ - 1) / batchSize_;
    starts_.assign(static_cast<size_t>(participants_) + 1, 0);
    order_.clear();
    for (int32_t w = 0; w < participants_; ++w) {
      for (int64_t batch = w; batch < batches; batch += participants_)
        for (int64_t i = batch * batchSize_; i < std::min<int64_t>((batch + 1) * batchSize_, length_); ++i)
          order_.push_back(static_cast<int32_t>(i));
      starts_[static_cast<size_t>(w) + 1] = static_cast<int64_t>(order_.size());
    }
  }

  void ShareContiguously() {
    order_.clear();
    starts_.resize(static_cast<size_t>(participants_) + 1);
    for (int32_t w = 0; w <= participants_; ++w) starts_[static_cast<size_t>(w)] = int64_t{length_} * w / participants_;
  }

  int32_t length_ = -1;
  int32_t participants_ = 0;
  int32_t batchSize_ = 0;
  std::vector<int32_t> order_;
  std::vector<int64_t> starts_;
};

namespace {

thread_local Worker* currentWorker = nullptr;

void RequireRunnable(bool _condition, const char* _what) {
  if (!_condition) throw std::invalid_argument(std::string("RunParallelFor: ") + _what);
}

}  // namespace

JobSystem::JobSystem(int32_t _workerCount, const std::optional<HostTaskSystem>& _tasks)
    : workerCount_(_tasks ? _tasks->participants : std::max(_workerCount, 1)),
      hostTasks_(_tasks),
      layout_(std::make_unique<ShareLayout>()) {
  if (_tasks && (_tasks->enqueue == nullptr || _tasks->finish == nullptr))
    throw std::invalid_argument("the host's task system lacks its enqueue or its finish call");
  if (workerCount_ < 1 || static_cast<uint64_t>(workerCount_) > ParticipantMask)
    throw std::invalid_argument(std::to_string(workerCount_) + " workers asked for; a job takes 1.." +
                                std::to_string(ParticipantMask));
  // With the host's task system, the records only: each participant's exit point.
  workers_ = std::make_unique<Worker[]>(static_cast<size_t>(workerCount_));
  if (_tasks) return;
  threads_.reserve(static_cast<size_t>(workerCount_));
  try {
    for (int32_t w = 0; w < workerCount_; ++w) threads_.emplace_back(&JobSystem::WorkerLoop, this, w);
  } catch (...) {
    // A thread that cannot start (no memory for its stack) fails the engine's start:
    // the workers started so far are stopped, so none outlives this object.
    StopWorkers();
    throw;
  }
}

void JobSystem::StopWorkers() {
  stopping_.store(true);
  for (size_t w = 0; w < threads_.size(); ++w) workers_[w].Ring();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

JobSystem::~JobSystem() { StopWorkers(); }

JobReport JobSystem::RunSingle(JobEntryFn _entry, void* _record) {
  return Run({_entry, static_cast<std::byte*>(_record), 0, 1, 0, 1});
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
  JobShape shape{_entry, copies.data()->bytes, slotsPerRecord * sizeof(RecordSlot), participants, _length, _batchSize};
  for (int32_t w = 0; w < participants; ++w) {
    auto* copy = shape.records + shape.recordStride * static_cast<size_t>(w);
    if (_recordBytes > 0) std::memcpy(copy, _record, _recordBytes);
    int32_t threadIndex = w + 1;
    if (_threadIndexOffset >= 0) std::memcpy(copy + _threadIndexOffset, &threadIndex, sizeof threadIndex);
  }
  return Run(shape);
}

bool JobSystem::GetWorkStealingRange(void* _ranges, int32_t _jobIndex, int32_t* _begin, int32_t* _end) {
  PerturbScheduleService(static_cast<int32_t>(SchedulePoint::BetweenRanges));
  return static_cast<WorkStealingRanges*>(_ranges)->Take(_jobIndex, _begin, _end);
}

namespace {
thread_local bool hostCodeInJob = false;
}  // namespace

HostCodeInJob::HostCodeInJob() : outer_(hostCodeInJob) { hostCodeInJob = true; }
HostCodeInJob::~HostCodeInJob() { hostCodeInJob = outer_; }
bool HostCodeInJob::Running() { return hostCodeInJob; }

void JobSystem::LeaveCurrentJob(const char* _exceptionType, const char* _message) {
  Worker* worker = currentWorker;
  if (worker == nullptr || worker->job == nullptr) return;
  worker->job->Report(_exceptionType, _message);
  worker->job->ranges.Cancel();
  // A worker a test holds at a point must come out for the job to end.
  ReleaseDirectedStall();
  siglongjmp(worker->exit, 1);
}

JobReport JobSystem::Run(const JobShape& _shape) {
  // A worker waiting for its own job would wait forever.
  if (currentWorker != nullptr) FailLoudly("a job entry scheduled another job");
  std::lock_guard scheduling(scheduling_);
  Job job(_shape.entry, _shape.records, _shape.recordStride, _shape.participants,
          layout_->Plan(_shape.length, _shape.participants, _shape.batchSize), _shape.batchSize);
  return Run(job);
}

JobReport JobSystem::Run(Job& _job) {
  if (hostTasks_) return RunOnHost(_job);
  job_.store(&_job, std::memory_order_relaxed);
  uint64_t next = (generation_.load(std::memory_order_relaxed) | ParticipantMask) + 1;
  generation_.store(next | static_cast<uint64_t>(_job.participants));
  // Only the participants are woken: the others would wake to find nothing to do.
  for (int32_t w = 0; w < _job.participants; ++w) workers_[static_cast<size_t>(w)].Ring();
  uint64_t jobNumber = JobNumber(next);
  auto finished = [&] { return AllIndicesDone(jobNumber, _job.participants); };
  SpinUntil(finished, JobEndSpinTime);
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
    auto arrived = [&] { return stopping_.load() || generation_.load() != seen; };
    if (JobNumber(seen) - worker.lastJob <= RecentJobs) SpinUntil(arrived, SpinTime);
    while (!arrived()) worker.Sleep(arrived);
    if (stopping_.load()) return;
    seen = generation_.load(std::memory_order_acquire);
    auto participants = static_cast<int32_t>(seen & ParticipantMask);
    if (_index >= participants) continue;
    worker.lastJob = JobNumber(seen);
    PerturbScheduleService(static_cast<int32_t>(SchedulePoint::JobArrival));
    RunUnclaimedIndices(worker, JobNumber(seen), participants, _index);
  }
}

// A job ends when every one of its job indices has run. A participant that is done
// with its own index runs those nobody has claimed yet, so a worker that is slow
// to wake (or off its core) holds up no job: its index finds the ranges taken and
// returns at once, on whichever worker gets there first.
void JobSystem::RunUnclaimedIndices(Worker& _worker, uint64_t _jobNumber, int32_t _participants, int32_t _own) {
  for (int32_t k = 0; k < _participants; ++k) {
    int32_t jobIndex = (_own + k) % _participants;
    if (!workers_[static_cast<size_t>(jobIndex)].ClaimIndexFor(_jobNumber)) continue;
    // The job cannot end before the index just claimed has run, so job_ still holds it.
    Job* job = job_.load(std::memory_order_relaxed);
    Dispatch(_worker, *job, jobIndex);
    // From here on the job may have ended: only the workers' records are read.
    workers_[static_cast<size_t>(jobIndex)].indexDoneFor.store(_jobNumber);
    if (AllIndicesDone(_jobNumber, _participants)) {
      std::lock_guard lock(mutex_);
      done_.notify_all();
    }
  }
}

// Every index's mark is stored and then all are read, so of two participants
// finishing at once at least one sees the other's mark and wakes the scheduling
// thread.
bool JobSystem::AllIndicesDone(uint64_t _jobNumber, int32_t _participants) const {
  for (int32_t w = 0; w < _participants; ++w)
    if (workers_[static_cast<size_t>(w)].indexDoneFor.load() < _jobNumber) return false;
  return true;
}

namespace {

/// A job on the host's task system and the participants that have run it.
struct HostJob {
  Job* job;
  Worker* workers;
  std::unique_ptr<std::atomic<bool>[]> ran;
};

}  // namespace

JobReport JobSystem::RunOnHost(Job& _job) {
  HostJob run{&_job, workers_.get(), std::make_unique<std::atomic<bool>[]>(static_cast<size_t>(_job.participants))};
  void* task = hostTasks_->enqueue(&JobSystem::RunHostParticipant, _job.participants, &run, hostTasks_->userContext);
  hostTasks_->finish(task, hostTasks_->userContext);
  for (int32_t p = 0; p < _job.participants; ++p)
    if (!run.ran[static_cast<size_t>(p)].load(std::memory_order_acquire))
      _job.Report("System.InvalidOperationException",
                  ("the host's task system finished the job before participant " + std::to_string(p) + " of " +
                   std::to_string(_job.participants) + " ran")
                      .c_str());
  return std::move(_job.report);
}

void JobSystem::RunHostParticipant(int32_t _participant, void* _context) {
  HostJob& run = *static_cast<HostJob*>(_context);
  int32_t participants = run.job->participants;
  if (_participant < 0 || _participant >= participants || run.ran[static_cast<size_t>(_participant)].exchange(true)) {
    run.job->Report("System.InvalidOperationException",
                    ("the host's task system ran participant " + std::to_string(_participant) +
                     " of a job of " + std::to_string(participants) + " participants, out of range or twice")
                        .c_str());
    return;
  }
  // The host's thread runs library code as a worker would, for this call only.
  Worker* outer = currentWorker;
  currentWorker = &run.workers[_participant];
  Dispatch(*currentWorker, *run.job, _participant);
  currentWorker = outer;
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
