// A host's task system for tests: a plain thread pool whose queued participants
// are taken newest first, so that they start in the reverse of their order. It
// can hold a job's start until a gate opens and leave a participant out, to test
// what the library does when a host's task system breaks its word.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "engine/job_system.h"

namespace voxelwater::testing {

class ReversedTaskPool {
 public:
  using Task = void (*)(int32_t _participant, void* _context);

  explicit ReversedTaskPool(int32_t _threads) : participants_(_threads) {
    for (int32_t t = 0; t < _threads; ++t) threads_.emplace_back([this] { Work(); });
  }
  ~ReversedTaskPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  ReversedTaskPool(const ReversedTaskPool&) = delete;
  ReversedTaskPool& operator=(const ReversedTaskPool&) = delete;

  /// The pool as the stand-in engine takes it.
  engine::HostTaskSystem Tasks() { return {participants_, &Enqueue, &Finish, this}; }
  /// Makes the next job's start wait until _gate is set.
  void HoldNextJob(std::shared_future<void> _gate) { gate_ = std::move(_gate); }
  /// Leaves the last participant of the next job out.
  void DropAParticipant() { drop_ = true; }
  /// Jobs run so far.
  int64_t Jobs() const { return jobs_; }

  static void* Enqueue(Task _task, int32_t _count, void* _context, void* _user) {
    auto& self = *static_cast<ReversedTaskPool*>(_user);
    if (self.gate_.valid()) std::exchange(self.gate_, {}).wait();
    int32_t count = std::exchange(self.drop_, false) ? _count - 1 : _count;
    ++self.jobs_;
    {
      std::lock_guard lock(self.mutex_);
      for (int32_t p = 0; p < count; ++p) self.queue_.push_back({_task, p, _context});
      self.pending_ += count;
    }
    self.ready_.notify_all();
    return &self;
  }

  static void Finish(void*, void* _user) {
    auto& self = *static_cast<ReversedTaskPool*>(_user);
    std::unique_lock lock(self.mutex_);
    self.done_.wait(lock, [&] { return self.pending_ == 0; });
  }

 private:
  struct Queued {
    Task task;
    int32_t participant;
    void* context;
  };

  void Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Queued next = queue_.back();
      queue_.pop_back();
      lock.unlock();
      next.task(next.participant, next.context);
      lock.lock();
      if (--pending_ == 0) done_.notify_all();
    }
  }

  int32_t participants_;
  std::mutex mutex_;
  std::condition_variable ready_, done_;
  std::deque<Queued> queue_;
  int32_t pending_ = 0;
  bool stopping_ = false;
  bool drop_ = false;
  std::atomic<int64_t> jobs_{0};
  std::shared_future<void> gate_;
  std::vector<std::thread> threads_;
};

}  // namespace voxelwater::testing
